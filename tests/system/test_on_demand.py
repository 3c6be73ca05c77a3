"""Cameras opened through FFmpeg decode only the pictures asked for: an idle camera costs no
decoding, and a photo taken after a long idle stretch is still the whole current picture.
Real binary, accsim, an embedded Firebird database, rtspcam (H.264 and H.265 over RTSP) and
camsim (MJPEG over HTTP), all stamping their pictures with the time they were made."""

import contextlib
import os
import re
import time

import pytest
import requests

from kestrin import (Camsim, RtspCam, free_port, logged_in_service, make_database, make_home,
                     shoot_stamped, signed32, wait_until)

CONTROLLER = "0000000000B1"


def metric(port, name):
    text = requests.get(f"http://127.0.0.1:{port}/metrics", timeout=10).text
    match = re.search(r"^" + re.escape(name) + r" (\S+)$", text, re.M)
    return float(match.group(1)) if match else None


def shoot(service, archive, number, kind):
    return shoot_stamped(service, archive, CONTROLLER, number, kind, timeout=15)


@contextlib.contextmanager
def service_with(tmp_path, camera, size, multi=False, env=None):
    archive = tmp_path / "photos"
    archive.mkdir()
    metrics_port = free_port()
    rule = (CONTROLLER, 1, "0004", 80, 0, 2 if multi else 0, 5 if multi else 0)
    database = make_database(tmp_path / "db", rules=[rule], cameras=[(1, camera.url)])
    with logged_in_service(make_home(tmp_path / "home"), database, camera_size=size,
                           main={"arch": str(archive)},
                           sections={"metrics": {"port": str(metrics_port)}},
                           env=env) as service:
        service.metrics_port = metrics_port
        service.archive = archive
        yield service


@pytest.mark.parametrize("kind", ["h264", "h265", "mjpeg"])
def test_idle_camera_decodes_nothing_and_photographs_the_current_picture(tmp_path, kind):
    camera = (Camsim("--size", "640x360", "--fps", "10") if kind == "mjpeg" else
              RtspCam("--stamp", "--codec", kind, "--size", "640x360", "--fps", "10"))
    with camera, service_with(tmp_path, camera, "640x360") as service:
        decoded = 'kestrin_camera_pictures_decoded_total{camera="0"}'
        received = 'kestrin_camera_pictures_received_total{camera="0"}'
        # The size was learnt from the first picture; after that nobody asks.
        assert wait_until(lambda: metric(service.metrics_port, received), 10)
        time.sleep(7)  # past the decoder's rest of 5 s
        before = (metric(service.metrics_port, decoded), metric(service.metrics_port, received))
        time.sleep(4)
        after = (metric(service.metrics_port, decoded), metric(service.metrics_port, received))
        assert after[0] == before[0], f"pictures decoded while idle: {before} -> {after}"
        assert after[1] >= before[1] + 30, f"pictures not received: {before} -> {after}"

        sent_at, stamps = shoot(service, service.archive, 1, 1)
        assert stamps and len(stamps) == 1, "no whole stamped photo"
        age = signed32(round(sent_at * 1000) - stamps[0])
        assert -500 < age < 600, age  # the current picture, not one from the idle stretch
        assert wait_until(lambda: metric(service.metrics_port, decoded) > after[0], 5)
        assert metric(service.metrics_port, "kestrin_photo_decode_seconds_count") >= 1


def test_multi_frame_rule_gives_pictures_200_ms_apart_in_the_stream(tmp_path):
    with RtspCam("--stamp", "--size", "640x360", "--fps", "25") as camera, \
            service_with(tmp_path, camera, "640x360", multi=True) as service:
        time.sleep(6)
        _, stamps = shoot(service, service.archive, 1, 2)
        assert stamps and len(stamps) == 25, stamps
        steps = [signed32(b - a) for a, b in zip(stamps, stamps[1:])]
        # 200 ms apart, give or take a frame interval (40 ms) of the camera's pacing.
        assert all(150 <= step <= 250 for step in steps), steps
        assert abs(signed32(stamps[-1] - stamps[0]) - 24 * 200) <= 80, steps


def test_stream_that_outgrows_its_ring_is_dropped_and_memory_stays_flat(tmp_path):
    # Noise at 40 Mbit/s with a single key frame: nothing can be trimmed, and the 64 MiB
    # bound is reached in about 13 s.
    # Under AddressSanitizer freed memory stays resident in its quarantine (256 MB): kept
    # small here, so that the figure is what the service holds.
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=16"]))
    with RtspCam("--snow", "--one-key", "--bitrate", "40000", "--size", "640x360",
                 "--fps", "25") as camera, \
            service_with(tmp_path, camera, "640x360", env={"ASAN_OPTIONS": asan}) as service:
        assert service.wait_for_log("[0] поток не умещается в буфер камеры (64 МиБ)", 60), \
            service.log_lines()[-5:]
        drops = lambda: sum("[0] переподключение [Код: 1]" in l for l in service.log_lines())
        # Measured right after each drop, when the ring has just been freed.
        assert wait_until(lambda: drops() >= 1, 5, 0.02)
        first = service.rss_kib()
        assert wait_until(lambda: drops() >= 3, 90, 0.02)
        # Each connection's ring is freed with it: the third costs no more than the first.
        assert service.rss_kib() < first + 40 * 1024, (first, service.rss_kib())
