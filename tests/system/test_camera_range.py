"""A site of more than nine cameras: two services, each with its own camera range, logged in to
one access-control server with one Firebird database over TCP, writing into one shared archive
folder. Real binary, accsim, camsim, the Firebird server."""

import io
import re
import subprocess
import time

import requests
from PIL import Image

from kestrin import (LOGIN, MAKE_TEST_DB, PASSWORD, Accsim, Camsim, Service, free_port,
                     make_home, server_password, store_credentials, wait_until)
from test_picserver import ask

CONTROLLER = "0012A3B4C5D6"
# Each service's cameras come from a camera simulator of its own picture size, so that a
# photo shows which service's camera took it.
SIZES = {"1-9": (160, 120), "10-18": (176, 144)}


def code(k):
    """The event code of the rule for camera k: ev1 2, ev2 k."""
    return f"02{k:02X}"


def event(k, minute, second):
    return {"dvs": CONTROLLER, "ev1": "2", "ev2": str(k),
            "time": f"2021-08-12T14:{minute:02}:{second:02}"}


def photo_name(minute, second):
    """The single-frame photo of an event at 2021-08-12 14:minute:second (name format 0)."""
    return f"{CONTROLLER}_0C08150E{minute:02X}{second:02X}1.jpg"


def on_server(home, server_port):
    """The service in `home`, logging in to the server on `server_port`."""
    service = Service(home)
    service.server_port = server_port
    service.args[service.args.index("--server-port") + 1] = str(server_port)
    return service


def metrics(port):
    return requests.get(f"http://127.0.0.1:{port}/metrics", timeout=10).text


def metric(text, name):
    match = re.search(rf"^{re.escape(name)} (\S+)$", text, re.M)
    return float(match.group(1)) if match else None


def status_page(service):
    http = requests.Session()
    base = f"http://127.0.0.1:{service.web_port}/"
    assert http.get(base, timeout=20).status_code == 401  # the cookie
    http.auth = (LOGIN, PASSWORD)
    page = http.get(base, timeout=20)
    assert page.status_code == 200
    return page.text, http


def camera_blocks(page):
    """{camera number: its block of the status page}."""
    return {int(m.group(1)): m.group(2)
            for m in re.finditer(r"<tr><th>Камера (\d+)</th></tr>(.*?)</td></tr>", page)}


def jpeg_size(data):
    return Image.open(io.BytesIO(data)).size


def test_two_services_photograph_each_event_once_into_a_shared_archive(tmp_path, server_folder):
    password = server_password()
    cameras = {rng: Camsim("--size", f"{w}x{h}", "--fps", "4") for rng, (w, h) in SIZES.items()}
    for camera in cameras.values():
        camera.start()
    try:
        # Cameras 1-9 of the first camera simulator, 10-18 of the second; a rule per camera,
        # each followed by a rule of the same event on a camera of the other service that
        # never counts (the first rule decides); an event whose rule names camera 20, which
        # no service has.
        args = [str(MAKE_TEST_DB), str(server_folder / "db"), "--server"]
        for k in range(1, 19):
            args += ["--camera", str(k), cameras["1-9" if k <= 9 else "10-18"].url]
        for k in range(1, 19):
            args += ["--rule", CONTROLLER, str(k), code(k), "80", "0", "0", "0"]
        for k in range(1, 19):
            args += ["--rule", CONTROLLER, str(19 - k), code(k), "80", "0", "0", "0"]
        args += ["--rule", CONTROLLER, "20", code(20), "80", "0", "0", "0"]
        subprocess.run(args, check=True, capture_output=True)

        archive = tmp_path / "shared"
        archive.mkdir()
        server_port = free_port()
        services = {}
        for rng in SIZES:
            home = make_home(tmp_path / f"home-{rng}")
            service = on_server(home, server_port)
            service.metrics_port = free_port()
            store_credentials(home, {"arch": str(archive), "cameras": rng},
                              sections={"metrics": {"port": service.metrics_port}})
            services[rng] = service
        first, second = services["1-9"], services["10-18"]

        with Accsim(server_port, LOGIN, PASSWORD, db_path=f"localhost:{server_folder / 'db'}",
                    extra=["--db-password", password]) as server, first, second:
            assert first.wait_ready() and second.wait_ready()
            assert wait_until(lambda: server.state()["sessions"] == 2, 10)
            # Every worker of each service streams its own cameras.
            for rng, service in services.items():
                w, h = SIZES[rng]
                for i in range(9):
                    assert service.wait_for_log(f"[{i}] видеопоток доступен {w}x{h}", 30), (rng, i)

            # Until both services have read the rules, an event may find none.
            for k in (1, 10):
                warm_up = archive / photo_name(5, k)
                deadline = time.monotonic() + 20
                while not warm_up.exists() and time.monotonic() < deadline:
                    server.post("/event", event(k, 5, k))
                    wait_until(warm_up.exists, 1.5)
                assert warm_up.exists(), k
            time.sleep(1)  # savers of repeated warm-up events end

            before = {rng: metrics(s.metrics_port) for rng, s in services.items()}
            for k in range(1, 21):
                server.post("/event", event(k, 6, k))
            server.post("/event", {"dvs": CONTROLLER, "ev1": "3", "ev2": "1",
                                   "time": "2021-08-12T14:06:30"})  # no rule at all
            expected = {photo_name(6, k) for k in range(1, 19)}
            assert wait_until(lambda: expected <= {p.name for p in archive.glob("*_0C08150E06*")},
                              15)
            time.sleep(1)
            assert {p.name for p in archive.glob("*_0C08150E06*")} == expected

            for rng, service in services.items():
                after = metrics(service.metrics_port)
                written = sum(metric(after, name) - metric(before[rng], name) for name in
                              ("kestrin_photos_written_total", "kestrin_photos_failed_total"))
                assert written == 9, rng  # exactly its own cameras' events, none twice
                # Each camera series names the range, except in the default service.
                if rng == "1-9":
                    assert metric(after, 'kestrin_camera_streaming{camera="8"}') == 1
                    assert "cameras=" not in after
                else:
                    assert metric(after, 'kestrin_camera_streaming{camera="8",cameras="10-18"}') == 1
                    assert 'kestrin_camera_streaming{camera="8"}' not in after

            for k in range(1, 19):
                data = (archive / photo_name(6, k)).read_bytes()
                assert jpeg_size(data) == SIZES["1-9" if k <= 9 else "10-18"], k
                # Either service's picture server finds and serves it.
                stem = photo_name(6, k)[:-4]
                for service in (first, second):
                    assert ask(service.picture_port, f"R{stem[:-1]}\r\n".encode()) == \
                        f"{stem}\r\n".encode()
                    assert ask(service.picture_port, f"F{stem}\r\n".encode()) == \
                        b"%d\r\n" % len(data) + data

            # The status pages: the range in the heading, the site-wide camera numbers, and
            # each camera's last photo.
            for rng, service in services.items():
                page, http = status_page(service)
                numbers = range(1, 10) if rng == "1-9" else range(10, 19)
                heading = re.search(r"<h3>(.*?)</h3>", page).group(1)
                assert heading.endswith(")" if rng == "1-9" else "), камеры 10-18"), heading
                blocks = camera_blocks(page)
                assert sorted(blocks) == list(numbers)
                for k in numbers:
                    assert f'name="url{k}"' in blocks[k]
                    assert f"/getsaveframe/?dvs={CONTROLLER}&time=202108121406{k:02}" in blocks[k]
                base = f"http://127.0.0.1:{service.web_port}/"
                own, other = numbers[2], (12 if rng == "1-9" else 3)
                assert jpeg_size(http.get(f"{base}?img={own}", timeout=10).content) == SIZES[rng]
                assert http.get(f"{base}?img={other}", timeout=10).content == b""

            for service in (first, second):
                assert service.stop() == 0
                assert not [line for line in service.log_lines() if "DBERROR" in line]
    finally:
        for camera in cameras.values():
            camera.stop()


def test_a_range_that_cannot_be_read_fails_the_start(tmp_path):
    cases = [
        ("1-10", "больше девяти камер"),
        ("10-19", "больше девяти камер"),
        ("0-8", "номера камер от 1 до 255"),
        ("250-258", "номера камер от 1 до 255"),
        ("18-10", "первая камера больше последней"),
        ("10", "нужны два номера через дефис"),
        ("ten-eighteen", "нужны два номера через дефис"),
        ("1;9", "нужны два номера через дефис"),
    ]
    services = []
    for i, (text, _) in enumerate(cases):
        home = make_home(tmp_path / f"home{i}")
        (home / "vs_settings.ini").write_text(f"[main]\ncameras={text}\n")
        services.append(Service(home).start())
    try:
        for service, (text, reason) in zip(services, cases):
            assert service.wait_exit() == 1, text
            lines = service.log_lines()
            refusal = [line for line in lines if line.startswith("ОШИБКА: Диапазон камер")]
            assert len(refusal) == 1, (text, lines)
            assert f"cameras={text} " in refusal[0] and reason in refusal[0], refusal
            # Nothing was started: no web server, no picture server.
            assert not [line for line in lines if "порт" in line], lines
    finally:
        for service in services:
            service.close()
