"""Password guessing against the web administration of the real binary: a flood of wrong logins
from one address while the administrator logs in from the machine itself; accsim, camsim and an
embedded Firebird database.

The guesser connects from 127.0.0.2, the administrator from 127.0.0.1: both are loopback, but
only 127.0.0.1 (and ::1) is the machine itself for the server, so the guesser gets no reserved
connection slots and its failed logins slow down 127.0.0.2 alone."""

import base64
import socket
import threading
import time

import pytest
import requests

from kestrin import LOGIN, PASSWORD, Camsim, logged_in_service, make_database, thread_count

GUESSER = "127.0.0.2"
FLOOD_CLIENTS = 300
FLOOD_SECONDS = 6
GUESS = (b"GET / HTTP/1.1\r\nHost: x\r\nCookie: authfd=3883740000000\r\n"
         b"Authorization: Basic " + base64.b64encode(LOGIN.encode() + b":guess") +
         b"\r\nConnection: close\r\n\r\n")


@pytest.fixture
def site(home, tmp_path):
    with Camsim("--size", "320x240", "--fps", "5") as camera:
        database = make_database(tmp_path / "db", cameras=[(1, camera.url)], samples=False)
        with logged_in_service(home, database) as service:
            yield service


def guess_until(port, stop_at, answers):
    """Wrong logins from GUESSER, one connection after another, until `stop_at`; counts the
    answers that came back (each a guess checked)."""
    while time.monotonic() < stop_at:
        data = b""
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5,
                                          source_address=(GUESSER, 0)) as s:
                s.sendall(GUESS)
                while (left := stop_at - time.monotonic()) > 0:
                    s.settimeout(left)
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
        except OSError:
            pass  # refused, reset, or given up at the end
        if data.startswith(b"HTTP/1.1 401"):
            answers.append(time.monotonic())
        elif not data:
            time.sleep(0.05)  # closed unanswered: a moment before the next try


def administrator_logs_in(base):
    http = requests.Session()
    assert http.get(base + "/", allow_redirects=False, timeout=20).status_code == 401
    http.auth = (LOGIN, PASSWORD)
    page = http.get(base + "/", allow_redirects=False, timeout=20)
    return page.status_code == 200 and "<h3>Видеосервер" in page.text


def test_guessing_flood_from_one_address_leaves_the_administrator_in(site):
    pid = site.proc.pid
    baseline = thread_count(pid)
    answers = []
    start = time.monotonic()
    stop_at = start + FLOOD_SECONDS
    guessers = [threading.Thread(target=guess_until, args=(site.web_port, stop_at, answers))
                for _ in range(FLOOD_CLIENTS)]
    for guesser in guessers:
        guesser.start()
    try:
        time.sleep(1)
        # The administrator gets in while the flood goes on.
        assert administrator_logs_in(site.base)
        assert time.monotonic() < stop_at
        # Once the first wave has been checked, no thread waits for a guess.
        threads = []
        while time.monotonic() < stop_at - 0.5:
            if time.monotonic() > start + 2:
                threads.append(thread_count(pid))
            time.sleep(0.1)
    finally:
        for guesser in guessers:
            guesser.join()
    assert threads and max(threads) < baseline + 40, (baseline, max(threads))
    # Guesses answered within the flood: the first few after 3 s, the rest held far longer.
    assert len(answers) < 20, len(answers)
    assert administrator_logs_in(site.base)
