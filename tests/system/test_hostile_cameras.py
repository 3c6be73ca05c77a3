"""Hostile cameras and event floods against the real binary: pictures too large to take, a
camera that keeps changing its picture size, pictures that cannot be taken, libVLC's messages
about a broken stream, and more photos waiting than the saving side keeps.
Real binary, accsim, an embedded Firebird database; the cameras are HTTP MJPEG servers in the
test's own process (hostile_camera), camsim where a well-behaved one is needed."""

import contextlib
import os
import re
import random
import time

import pytest
import requests

from hostile_camera import HostileCamera, announcing, jpeg
from kestrin import (LOGIN, PASSWORD, Accsim, Camsim, Service, free_port, make_database,
                     make_home, store_credentials, wait_until)

CONTROLLER = "0000000000C1"
REFUSED = "[0] размер кадра {}x{} больше допустимого (33554432 точек)"
DROPPED = "[0] переподключение [Код: 1]"


@contextlib.contextmanager
def service_with(tmp_path, url, rules=(), decoder=None, archive=None, env=None):
    """The service logged in to accsim with camera 1 at `url` and `rules` for CONTROLLER
    ((event code, delay ms, multi-frame factor)); `decoder` "libvlc" opens every address
    through libVLC; `env`: further environment of the service. Carries `server`,
    `metrics_port` and `archive`."""
    archive = archive or tmp_path / "photos"
    archive.mkdir(exist_ok=True)
    database = make_database(tmp_path / "db", cameras=[(1, url)],
                             rules=[(CONTROLLER, 1, code, 80, delay, multi, 0)
                                    for code, delay, multi in rules])
    metrics_port = free_port()
    sections = {"metrics": {"port": str(metrics_port)}}
    if decoder:
        sections["video"] = {"decoder": decoder}
    home = make_home(tmp_path / "home")
    store_credentials(home, {"arch": str(archive)}, sections=sections)
    service = Service(home, env=env)
    with Accsim(service.server_port, LOGIN, PASSWORD, db_path=database) as server, service:
        assert service.wait_ready()
        assert wait_until(lambda: server.state()["sessions"] == 1, 5)
        service.server, service.metrics_port, service.archive = server, metrics_port, archive
        yield service


def metric(service, name):
    text = requests.get(f"http://127.0.0.1:{service.metrics_port}/metrics", timeout=10).text
    match = re.search(r"^" + re.escape(name) + r" (\S+)$", text, re.M)
    return float(match.group(1)) if match else None


def count(service, line):
    return sum(line == logged for logged in service.log_lines())


# (decoder, picture sent, size it announces). FFmpeg reads the size from the picture's frame
# header and refuses it before decoding; libVLC decodes a real picture before it tells the size.
OVERSIZED = [
    pytest.param(None, lambda: announcing(jpeg(16, 16), 16000, 16000), (16000, 16000),
                 id="ffmpeg"),
    pytest.param("libvlc", lambda: jpeg(8000, 8000, quality=30), (8000, 8000), id="libvlc"),
]


@pytest.mark.parametrize("decoder,picture,size", OVERSIZED)
def test_picture_too_large_is_refused_once_per_connection_without_its_memory(
        tmp_path, decoder, picture, size):
    part = picture()
    # Under AddressSanitizer freed memory stays resident in its quarantine (256 MB): kept
    # small here, so that the figure is what the service holds.
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=16"]))
    with HostileCamera(lambda number: part, fps=5) as camera, \
            service_with(tmp_path, camera.url, decoder=decoder,
                         env={"ASAN_OPTIONS": asan}) as service:
        start = service.rss_kib()
        peak = start
        refused = REFUSED.format(*size)

        def sampled_refusals():
            nonlocal peak
            peak = max(peak, service.rss_kib())
            return count(service, refused)

        assert wait_until(lambda: sampled_refusals() >= 1, 15, 0.1), service.log_lines()
        assert service.wait_for_log(DROPPED, 5)
        # Retried with the usual pause: a line per attempt, no flood.
        deadline = time.monotonic() + 11
        while time.monotonic() < deadline:
            sampled_refusals()
            time.sleep(0.1)
        lines = service.log_lines()
        assert 2 <= count(service, refused) <= 4, lines
        assert count(service, DROPPED) == count(service, refused), lines
        assert not any("видеопоток доступен" in line for line in lines), lines
        # A picture of this size takes 384 MB decoded (1 GB as the frame buffer); libVLC
        # held 830 MB for one such camera.
        assert peak - start < 300 * 1024, (start, peak)
        assert camera.clients >= 2


def test_camera_that_keeps_changing_size_reconnects_less_and_less_often(tmp_path):
    small, large = jpeg(160, 120), jpeg(176, 144)
    # Each connection gets one size for a second, then the other.
    with HostileCamera(lambda number: small if number < 10 else large, fps=10) as camera, \
            service_with(tmp_path, camera.url) as service:
        drops = []

        def seen():
            now = count(service, DROPPED)
            drops.extend([time.monotonic()] * (now - len(drops)))
            return len(drops) >= 5

        assert wait_until(seen, 45, 0.1), service.log_lines()
        assert count(service, "[0] размер кадра изменился") >= 5
        gaps = [b - a for a, b in zip(drops, drops[1:])]
        # The first drops reconnect at once (a second of play each); from the third drop
        # within 30 s on, each connection waits 5 s more than the one before.
        assert gaps[0] < 4, gaps
        assert gaps[2] >= 5 + 0.5, gaps
        assert gaps[3] >= 10 + 0.5, gaps


def test_photo_whose_picture_cannot_be_taken_leaves_no_file(tmp_path):
    first = jpeg(160, 120)
    # One picture to learn the size from, then data no decoder makes a picture of.
    garbage = bytes(range(256)) * 12
    with HostileCamera(lambda number: first if number == 0 else garbage, fps=10) as camera, \
            service_with(tmp_path, camera.url, rules=[("0004", 0, 0), ("0104", 0, 2)]) as service:
        assert service.wait_for_log("[0] видеопоток доступен 160x120", 15), service.log_lines()
        for second, (ev1, ev2) in enumerate([("0", "4"), ("1", "4")]):
            service.server.post("/event", {"dvs": CONTROLLER, "ev1": ev1, "ev2": ev2,
                                           "time": f"2026-05-01T10:00:0{second}"})
        # Each saver waits up to 3 s for a picture, then ends without one.
        assert wait_until(lambda: metric(service, "kestrin_photos_failed_total") == 2, 15)
        assert list(service.archive.iterdir()) == []


def test_libvlc_messages_about_a_broken_stream_are_rate_limited(tmp_path):
    small, large = jpeg(160, 120), jpeg(176, 144)
    # Every picture of another size: libVLC fails to set up its video output again and again.
    with HostileCamera(lambda number: small if number % 2 == 0 else large, fps=25) as camera, \
            service_with(tmp_path, camera.url, decoder="libvlc") as service:
        # libVLC reports the size of whichever picture it decoded first.
        assert service.wait_for_log("[0] видеопоток доступен ", 15), service.log_lines()
        time.sleep(10)
        output = service.output_path().read_bytes().decode("utf-8", "replace").splitlines()
        libvlc = [line for line in output if line.startswith("libvlc: [0] ")]
        assert libvlc, output[-20:]
        # One line per kind of message a minute: a handful of kinds, each once.
        assert len(output) < 40, output[:40]
        assert len(set(libvlc)) == len(libvlc), libvlc


def test_ffmpeg_messages_about_a_garbage_stream_are_rate_limited(tmp_path):
    # MJPEG parts of random bytes: every one that FFmpeg tries to decode fails.
    noise = random.Random(7)
    with HostileCamera(lambda number: bytes(noise.getrandbits(8) for _ in range(3000)),
                       fps=25) as camera, service_with(tmp_path, camera.url) as service:
        assert wait_until(lambda: any(line.startswith("ffmpeg: [0] ") for line in
                                      service.output_path().read_text("utf-8", "replace")
                                      .splitlines()), 15)
        time.sleep(10)
        output = service.output_path().read_text("utf-8", "replace").splitlines()
        ffmpeg = [line for line in output if line.startswith("ffmpeg: [0] ")]
        # One line per kind of message a minute, not one per picture (250 in 10 s).
        assert len(ffmpeg) < 30, ffmpeg[:30]


def test_savers_beyond_the_bound_are_skipped_with_one_line_a_minute(tmp_path):
    events = 10000 + 300
    with Camsim("--size", "160x120", "--fps", "10") as camera, \
            service_with(tmp_path, camera.url, rules=[("0004", 60000, 0)]) as service:
        assert service.wait_for_log("[0] видеопоток доступен 160x120", 15), service.log_lines()
        service.server.post("/batch", [{"dvs": CONTROLLER, "ev1": "0", "ev2": "4"}] * events)
        assert wait_until(lambda: metric(service, "kestrin_events_matched_total") == events, 60,
                          0.5), metric(service, "kestrin_events_matched_total")
        skipped = [line for line in service.log_lines() if line.startswith("снимок пропущен")]
        assert skipped == ["снимок пропущен: ожидают сохранения 10000 снимков (пропущено: 1)"]
        assert metric(service, "kestrin_savers_running") == 10000
        assert metric(service, "kestrin_photos_failed_total") == 300
