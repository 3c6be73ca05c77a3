"""The live frame ("img") of the real binary under many clients at once, and the setting that
puts it behind the login; accsim, camsim and an embedded Firebird database."""

import io
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests
from PIL import Image

from kestrin import (LOGIN, PASSWORD, Camsim, logged_in_service, make_database, status_value,
                     wait_until)

CLIENTS = 64
# A 1080p picture is 8 MiB as the service copies it: 64 copies at once would be 512 MiB.
SIZE = (1920, 1080)
MIB = 1024 * 1024


def jpeg_size(content):
    try:
        picture = Image.open(io.BytesIO(content))
        return picture.size if picture.format == "JPEG" else None
    except OSError:
        return None


@pytest.fixture
def site(home, tmp_path):
    with Camsim("--size", "x".join(map(str, SIZE)), "--fps", "5") as camera:
        database = make_database(tmp_path / "db", cameras=[(1, camera.url)], samples=False)
        with logged_in_service(home, database, camera_size="x".join(map(str, SIZE))) as service:
            yield service


def test_many_clients_at_once_share_the_live_frame(site):
    url = site.base + "/?img=1"
    assert wait_until(lambda: jpeg_size(requests.get(url, timeout=20).content) == SIZE, 10)
    pid = site.proc.pid
    # The peak resident size starts again from what is resident now.
    with open(f"/proc/{pid}/clear_refs", "w") as clear:
        clear.write("5")
    before = status_value(pid, "VmRSS")

    start = threading.Barrier(CLIENTS)

    def ask(_):
        start.wait()
        return requests.get(url, timeout=30)

    with ThreadPoolExecutor(CLIENTS) as pool:
        replies = list(pool.map(ask, range(CLIENTS)))
    grown = (status_value(pid, "VmHWM") - before) * 1024

    # Each client gets the whole picture or, when no turn came within the wait, the empty reply.
    assert all(reply.status_code == 200 for reply in replies)
    pictures = [reply for reply in replies if reply.content]
    assert pictures
    for reply in pictures:
        assert reply.headers["Content-Type"] == "image/jpeg"
        assert int(reply.headers["Content-Length"]) == len(reply.content)
        assert jpeg_size(reply.content) == SIZE
    # Those that came together share one encode: one copy of the picture, not one each.
    assert grown < 100 * MIB, f"peak resident size grew by {grown / MIB:.0f} MiB"


def test_frames_need_login_puts_the_live_frame_behind_the_login(home, tmp_path):
    with Camsim("--size", "320x240", "--fps", "10") as camera:
        database = make_database(tmp_path / "db", cameras=[(1, camera.url)], samples=False)
        with logged_in_service(home, database,
                               sections={"web": {"frames_need_login": "1"}}) as service:
            url = service.base + "/?img=1"
            reply = requests.get(url, allow_redirects=False, timeout=20)
            assert reply.status_code == 401 and reply.content != b"" and "Set-Cookie" in reply.headers
            http = requests.Session()
            http.get(url, allow_redirects=False, timeout=20)  # the cookie
            http.auth = (LOGIN, PASSWORD)
            assert wait_until(lambda: jpeg_size(http.get(url, timeout=20).content) == (320, 240), 10)
            # The camera restart stays without login.
            assert requests.get(service.base + "/?restartnow=2", timeout=20).text == "restart"
