"""The whole road of an event: accsim event → rule → photo in the archive → picture server
lookup and fetch → "/getsaveframe" → the status page's link opened in a browser."""

import subprocess

import pytest
import requests

from browser import Browser, browser_available
from kestrin import (BUILD, LOGIN, PASSWORD, Camsim, logged_in_service, make_database,
                     wait_until)
CONTROLLER = "0012A3B4C5D6"
PICCLIENT = BUILD / "tools" / "picclient" / "picclient"


def picclient(service, *args):
    return subprocess.run([str(PICCLIENT), "--port", str(service.picture_port), *args],
                          capture_output=True, timeout=30)


def admin(service):
    """A requests session holding its authfd cookie and sending the credentials."""
    http = requests.Session()
    assert http.get(f"{service.base}/", timeout=20).status_code == 401
    http.auth = (LOGIN, PASSWORD)
    return http


@pytest.fixture
def running(home, tmp_path):
    with Camsim("--size", "320x240", "--fps", "10", "--patch", "ff0000") as camera:
        database = make_database(tmp_path / "db", cameras=[(1, camera.url)],
                                 rules=[(CONTROLLER, 1, "0004", 90, 0, 0, 0),
                                        (CONTROLLER, 1, "0104", 90, 0, 2, 5)])
        with logged_in_service(home, database) as service:
            yield service


def send_event(service, ev1, ev2, time):
    service.server.post("/event", {"dvs": CONTROLLER, "ev1": ev1, "ev2": ev2, "time": time})


def wait_photo(service, home, suffix, output):
    """The photo *suffix once its saver has finished: the picture server serves a file only
    when nobody writes it any more. Returns the file and the fetched bytes."""
    found = wait_until(lambda: sorted((home / "images").glob(f"{CONTROLLER}*{suffix}")), 15)
    assert found, f"no photo *{suffix} in the archive"
    path = found[0]
    assert wait_until(lambda: picclient(service, "fetch", path.stem, "--output",
                                        str(output)).returncode == 0, 15)
    return path, output.read_bytes()


def test_single_frame_photo_travels_to_every_reader(running, home, tmp_path):
    send_event(running, "0", "4", "2026-12-10T10:11:12")
    photo, fetched = wait_photo(running, home, "1.jpg", tmp_path / "fetched")
    data = photo.read_bytes()
    assert data[:2] == b"\xff\xd8" and data[-2:] == b"\xff\xd9"
    assert fetched == data

    # The picture server's lookup by the addressed name gives the stored name.
    lookup = picclient(running, "lookup", f"{CONTROLLER}_0A0C1A0A0B0C")
    assert lookup.returncode == 0, lookup.stderr
    assert lookup.stdout.decode().strip() == photo.stem

    # The web interface: "/getsaveframe" returns the file, the status page links to it.
    http = admin(running)
    reply = http.get(f"{running.base}/getsaveframe/?dvs={CONTROLLER}&time=20261210101112",
                     timeout=20)
    assert reply.status_code == 200 and reply.content == data
    status = http.get(f"{running.base}/", timeout=20).text
    link = f"/getsaveframe/?dvs={CONTROLLER}&time=20261210101112"
    assert link in status

    if browser_available():
        with Browser() as driver:
            driver.get(f"http://{LOGIN}:{PASSWORD}@127.0.0.1:{running.web_port}/")
            href = driver.find_element("css selector", 'a[href*="getsaveframe"]').get_attribute(
                "href")
            driver.get(href)
            size = driver.execute_script(
                "const i = document.querySelector('img'); "
                "return i ? [i.naturalWidth, i.naturalHeight] : null;")
            assert size == [320, 240]


def test_multi_frame_rule_stores_25_pictures_fetched_whole(running, home, tmp_path):
    send_event(running, "1", "4", "2026-12-10T10:11:13")
    # 25 pictures 200 ms apart: about five seconds.
    path, data = wait_photo(running, home, "2.jpg", tmp_path / "whole")
    assert data == path.read_bytes()
    split = subprocess.run([str(PICCLIENT), "split", str(tmp_path / "whole"),
                            str(tmp_path / "pictures")], capture_output=True)
    assert split.returncode == 0, split.stderr
    pictures = sorted((tmp_path / "pictures").iterdir())
    assert len(pictures) == 25
    assert all(p.read_bytes()[:2] == b"\xff\xd8" for p in pictures)
