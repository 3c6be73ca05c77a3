"""Running under systemd and monitoring: watchdog keep-alives and the status line, the metrics
endpoint read by promtool, and the web administration over HTTPS. Real binary; the test plays
systemd through NOTIFY_SOCKET."""

import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import time
import warnings

import pytest
import requests

from browser import Browser, browser_available
from kestrin import (BINARY, REPO, LOGIN, PASSWORD, Accsim, Camsim, Service, ended_by_server,
                     free_port, make_database, password_digest, store_credentials,
                     stored_password, wait_until)

CONTROLLER = "0012A3B4C5D6"


def receive(service, seconds):
    """Every notification the service sends within `seconds`."""
    messages = []
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        service.notify.settimeout(left)
        try:
            messages.append(service.notify.recv(4096))
        except socket.timeout:
            break
    return messages


def receive_until(service, predicate, timeout=15):
    messages = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and not predicate(messages):
        messages += receive(service, 0.2)
    return messages


# --- watchdog ----------------------------------------------------------------

@pytest.mark.parametrize("hang", ["main loop", "event thread"])
def test_keep_alives_stop_when_the_main_loop_or_the_event_thread_hangs(home, hang):
    # A 1 s watchdog: keep-alives every 0.5 s while both threads work.
    with Service(home, env={"WATCHDOG_USEC": "1000000"}) as service:
        assert service.wait_ready()
        messages = receive_until(service, lambda m: m.count(b"WATCHDOG=1") >= 3)
        assert messages.count(b"WATCHDOG=1") >= 3
        assert b"STATUS=0 cameras streaming, 0 photos today" in messages

        number = 1 if hang == "main loop" else 2
        os.kill(service.proc.pid, signal.SIGRTMIN + number)
        receive(service, 1.5)  # a keep-alive already under way may still come
        assert b"WATCHDOG=1" not in receive(service, 3)
        assert service.proc.poll() is None

        if hang == "main loop":
            # Nothing ends a hung main loop: systemd would abort the process.
            service.proc.kill()
            service.proc.wait()
        else:
            assert service.stop() == 0


def test_a_manager_that_stops_reading_holds_up_no_event(home, tmp_path):
    """The keep-alives and the status line go out from the main loop; a notification socket
    that nobody reads fills up (10 messages) and must not stop the main loop, and with it
    every event."""
    with Camsim("--size", "320x240", "--fps", "10") as camera:
        folder = make_database(tmp_path / "db", cameras=[(1, camera.url)],
                               rules=[(CONTROLLER, 1, "0204", 80, 0, 0, 0)])
        store_credentials(home)
        # A 0.2 s watchdog: a keep-alive every 0.1 s, none of them read after READY=1.
        service = Service(home, env={"WATCHDOG_USEC": "200000"})
        with Accsim(service.server_port, LOGIN, PASSWORD, db_path=folder) as server, service:
            assert service.wait_ready()
            assert service.wait_for_log("[0] видеопоток доступен 320x240", 30)
            time.sleep(3)  # some 30 keep-alives: the socket's queue is long full
            # Rules are read once the queue has run empty: send until the photos come.
            for second in range(10, 40):
                server.post("/event", {"dvs": CONTROLLER, "ev1": "2", "ev2": "4",
                                       "time": f"2021-08-12T14:05:{second}"})
                if wait_until(lambda: len(list((home / "images").glob("*.jpg"))) >= 2, 1):
                    break
            assert len(list((home / "images").glob("*.jpg"))) >= 2
            # The queued notifications are the first ones, whole.
            messages = receive(service, 0.5)
            assert b"WATCHDOG=1" in messages
            assert service.stop() == 0


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="needs systemd-analyze")
def test_packaged_unit_passes_systemd_analyze(tmp_path):
    # The packaged unit with the binary of this build (verify checks that it exists).
    text = (REPO / "packaging" / "kestrin-videoserver.service").read_text()
    unit = tmp_path / "kestrin-videoserver.service"
    unit.write_text(text.replace("/usr/bin/kestrin-videoserver", str(BINARY)))
    result = subprocess.run(["systemd-analyze", "verify", str(unit)], capture_output=True,
                            text=True, timeout=60)
    # It reports unknown keys and bad values on stderr but still exits 0.
    assert (result.returncode, result.stdout + result.stderr) == (0, "")


def test_no_keep_alives_without_a_watchdog(home):
    with Service(home) as service:
        assert service.wait_ready()
        messages = receive_until(service, lambda m: any(x.startswith(b"STATUS=") for x in m))
        assert b"STATUS=0 cameras streaming, 0 photos today" in messages
        assert b"WATCHDOG=1" not in messages + receive(service, 1)


# --- metrics -----------------------------------------------------------------

def scrape(port, host="127.0.0.1"):
    return requests.get(f"http://{host}:{port}/metrics", timeout=10).text


def promtool_problems(text):
    result = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                            text=True, timeout=30)
    return "" if result.returncode == 0 else result.stdout + result.stderr


def value(text, name):
    """The value of the sample `name` (with its labels exactly as written), or None."""
    match = re.search(r"^" + re.escape(name) + r" (\S+)$", text, re.M)
    return float(match.group(1)) if match else None


def test_metrics_count_events_and_photos_and_keep_secrets(home, tmp_path):
    with Camsim("--size", "320x240", "--fps", "10") as camera:
        folder = make_database(tmp_path / "db", cameras=[(1, camera.url)],
                               rules=[(CONTROLLER, 1, "0204", 80, 0, 0, 0)])
        metrics_port = free_port()
        store_credentials(home, sections={"metrics": {"port": str(metrics_port)}})
        service = Service(home)
        with Accsim(service.server_port, LOGIN, PASSWORD, db_path=folder) as server, service:
            assert service.wait_ready()
            assert f"Метрики(порт {metrics_port}) запущены" in service.log_lines()
            assert service.wait_for_log("[0] видеопоток доступен 320x240", 30)

            before = scrape(metrics_port)
            assert promtool_problems(before) == ""
            assert value(before, 'kestrin_camera_streaming{camera="0"}') == 1
            assert value(before, 'kestrin_camera_streaming{camera="1"}') == 0
            assert value(before, "kestrin_link_logged_in") == 1
            assert value(before, "kestrin_photos_written_total") == 0

            # Rules are read once the queue has run empty: send until the photos come.
            for second in range(10, 40):
                server.post("/event", {"dvs": CONTROLLER, "ev1": "2", "ev2": "4",
                                       "time": f"2021-08-12T14:05:{second}"})
                if wait_until(lambda: value(scrape(metrics_port),
                                            "kestrin_photos_written_total") >= 2, 1):
                    break
            after = scrape(metrics_port)
            assert promtool_problems(after) == ""
            photos = value(after, "kestrin_photos_written_total")
            assert photos >= 2
            assert photos == len(list((home / "images").glob("*.jpg")))
            assert value(after, "kestrin_events_received_total") >= photos
            assert value(after, "kestrin_events_matched_total") >= photos
            assert value(after, "kestrin_event_photo_latency_seconds_count") == photos
            assert value(after, 'kestrin_camera_pictures_decoded_total{camera="0"}') > 0
            assert value(after, "kestrin_archive_free_bytes") > 0

            messages = receive_until(
                service, lambda m: any(re.match(rb"STATUS=1 camera streaming, [2-9]\d* photos",
                                                x) for x in m), 10)
            assert any(x.startswith(b"STATUS=1 camera streaming, ") for x in messages)

            # The picture server and the web login count what they see.
            for request in (b"Fnone_such\r\n", b"X\r\n"):
                with socket.create_connection(("127.0.0.1", service.picture_port), 10) as pic:
                    pic.sendall(request)
                    pic.settimeout(10)
                    while pic.recv(4096):
                        pass
            base = f"http://127.0.0.1:{service.web_port}"
            challenge = requests.get(base + "/", allow_redirects=False, timeout=20)
            refused = requests.get(base + "/", auth=(LOGIN, "wrong"), allow_redirects=False,
                                   cookies={"authfd": challenge.cookies["authfd"]}, timeout=20)
            assert refused.status_code == 401
            after = scrape(metrics_port)
            for sample, count in [('kestrin_picture_requests_total{kind="file"}', 1),
                                  ('kestrin_picture_replies_total{kind="error"}', 1),
                                  ('kestrin_picture_requests_total{kind="other"}', 1),
                                  ('kestrin_picture_replies_total{kind="no_reply"}', 1),
                                  ("kestrin_web_logins_failed_total", 1)]:
                assert value(after, sample) == count, sample

            # Nothing secret: no address, login or password digest.
            for secret in (camera.url, f"127.0.0.1:{camera.port}", f'"{LOGIN}"', PASSWORD,
                           password_digest(PASSWORD), stored_password(PASSWORD)):
                assert secret not in after
            # Bound to 127.0.0.1 only, as nothing else was configured.
            with pytest.raises(requests.ConnectionError):
                scrape(metrics_port, host="127.0.0.2")
            assert service.stop() == 0


# --- HTTPS -------------------------------------------------------------------

@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A key and a self-signed certificate for 127.0.0.1, made by openssl; also the CA."""
    folder = tmp_path_factory.mktemp("tls")
    key, cert = folder / "key.pem", folder / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    other = folder / "other-key.pem"
    subprocess.run(["openssl", "genrsa", "-out", str(other), "2048"], check=True,
                   capture_output=True)
    return {"cert": cert, "key": key, "other_key": other, "folder": folder}


def https_settings(home, cert, key):
    store_credentials(home, sections={"web": {"certfile": str(cert), "keyfile": str(key)}})


def test_administration_over_https_with_logins_and_pauses(home, certificate):
    https_settings(home, certificate["cert"], certificate["key"])
    service = Service(home)
    with Accsim(service.server_port, LOGIN, PASSWORD) as server, service:
        assert service.wait_ready()
        assert f"Вебсервер(порт {service.web_port}) запущен" in service.log_lines()
        assert wait_until(lambda: server.state()["sessions"] == 1, 10)
        base = f"https://127.0.0.1:{service.web_port}"
        ca = str(certificate["cert"])

        first = requests.get(base + "/", verify=ca, allow_redirects=False, timeout=20)
        assert first.status_code == 401
        cookie = {"authfd": first.cookies["authfd"]}
        page = requests.get(base + "/", verify=ca, auth=(LOGIN, PASSWORD), cookies=cookie,
                            timeout=20)
        assert page.status_code == 200 and "<h3>Видеосервер " in page.text
        started = time.monotonic()
        wrong = requests.get(base + "/", verify=ca, auth=(LOGIN, "wrong"), cookies=cookie,
                             allow_redirects=False, timeout=20)
        assert wrong.status_code == 401 and time.monotonic() - started >= 2.9

        # curl with the test CA; TLS 1.1 and plain HTTP get nothing.
        curl = subprocess.run(["curl", "-sS", "--cacert", ca, "-o", "/dev/null", "-w",
                               "%{http_code} %{ssl_verify_result}", base + "/main.css"],
                              capture_output=True, text=True, timeout=30)
        assert curl.stdout == "200 0", curl.stderr
        old = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        old.load_verify_locations(ca)
        old.set_ciphers("DEFAULT:@SECLEVEL=0")
        with warnings.catch_warnings():  # TLS 1.1 is deprecated: that is the point
            warnings.simplefilter("ignore", DeprecationWarning)
            old.minimum_version = old.maximum_version = ssl.TLSVersion.TLSv1_1
        with socket.create_connection(("127.0.0.1", service.web_port), timeout=10) as raw:
            with pytest.raises(ssl.SSLError):
                old.wrap_socket(raw, server_hostname="127.0.0.1")
        with pytest.raises(requests.ConnectionError):
            requests.get(f"http://127.0.0.1:{service.web_port}/", timeout=10)

        if browser_available():
            # Headless Chromium has no certificate store the test could add its CA to
            # (that needs NSS's certutil): it is told to accept the certificate instead.
            with Browser(["--ignore-certificate-errors"]) as driver:
                driver.get(f"https://{LOGIN}:{PASSWORD}@127.0.0.1:{service.web_port}/")
                assert wait_until(lambda: "Видеосервер" in driver.page_source, 20)
        assert service.stop() == 0


@pytest.mark.parametrize("problem", ["garbage certificate", "missing key", "key of another",
                                     "key not named"])
def test_bad_certificate_or_key_fails_the_start(home, certificate, problem):
    cert, key = certificate["cert"], certificate["key"]
    if problem == "garbage certificate":
        cert = certificate["folder"] / "garbage.pem"
        cert.write_text("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n")
    elif problem == "missing key":
        key = certificate["folder"] / "absent.pem"
    elif problem == "key of another":
        key = certificate["other_key"]
    else:
        key = ""
    https_settings(home, cert, key)
    with Service(home) as service:
        assert service.wait_exit() == 1
    lines = service.log_lines()
    assert lines[0] == "Запуск службы"
    assert lines[-1].startswith("ОШИБКА: HTTPS не настроен: ")
    assert not any("Вебсервер" in line for line in lines)


def test_https_connections_beyond_the_cap_are_closed_before_the_handshake(home, certificate):
    """Over HTTPS too, a connection beyond the web server's cap is closed unread, without a
    handshake, while the connections within it are served."""
    cap, extra = 256, 20
    https_settings(home, certificate["cert"], certificate["key"])
    with Service(home) as service:
        assert service.wait_ready()
        port, ca = service.web_port, str(certificate["cert"])
        held = [socket.create_connection(("127.0.0.1", port), timeout=5)
                for _ in range(cap + extra)]
        try:
            # Silent clients wait in the handshake (for up to its 5 s read limit); those
            # beyond the cap see the end at once.
            time.sleep(1.5)
            closed = len(ended_by_server(held))
            assert closed == extra
        finally:
            for s in held:
                s.close()
        assert wait_until(lambda: requests.get(f"https://127.0.0.1:{port}/main.css", verify=ca,
                                               timeout=10).status_code == 200, 20, step=0.5)
        assert sum("соединение закрыто" in line for line in service.log_lines()) == 1
        assert service.stop() == 0
