"""How old the picture in a saved photo is: every test camera stamps its pictures with the
CLOCK_MONOTONIC millisecond at which it made them, and a photo saved for an event under a
rule with delay 0 must show a picture made shortly before the event was sent. The bound is
generous: it catches a return of multi-second buffering on any of the three kinds of source,
through libVLC and through FFmpeg when the settings choose it, while the tight figures belong
to bench/picture_age. Real binary, accsim, an embedded Firebird database, camsim over HTTP,
camsim through ffmpeg over UDP, rtspcam over RTSP."""

import contextlib
import itertools
import time

import pytest

from kestrin import (Camsim, RtspCam, UdpCamsim, logged_in_service, make_database, make_home,
                     shoot_stamped, signed32)

MJPEG, UDP, RTSP = 1, 2, 3  # camera numbers (worker = camera - 1)
# The oldest acceptable picture per camera and decoder of HTTP and UDP cameras, in ms. libVLC
# keeps its 1000 ms network caching for UDP streams (less stopped the pictures of such a
# stream), so that bound is wider; FFmpeg holds no network cache.
BOUND_MS = {"libvlc": {MJPEG: 1000, UDP: 1500, RTSP: 1000},
            "ffmpeg": {MJPEG: 600, UDP: 600, RTSP: 1000}}
# Camera number -> its controller (one rule each, delay 0, a single picture).
CONTROLLER = {MJPEG: "0000000000A1", UDP: "0000000000A2", RTSP: "0000000000A3"}


def shoot(service, archive, camera, number, controller=None):
    """Sends an event of `camera`'s controller, or of `controller` (event time: `number`
    seconds into the day); the monotonic second it was sent at and the stamp of its photo's
    picture (None when the photo does not come within 5 s or shows no stamp)."""
    sent_at, stamps = shoot_stamped(service, archive, controller or CONTROLLER[camera], number)
    return sent_at, stamps[0] if stamps else None


@pytest.mark.parametrize("decoder", ["libvlc", "ffmpeg"])
def test_delay_zero_photo_shows_a_fresh_picture_from_every_kind_of_source(tmp_path, decoder):
    archive = tmp_path / "photos"
    archive.mkdir()
    with contextlib.ExitStack() as stack:
        cameras = {MJPEG: Camsim("--size", "640x360", "--fps", "10"),
                   UDP: UdpCamsim("640x360", 10)}
        if decoder == "ffmpeg":  # Debian's libVLC has no RTSP client
            cameras[RTSP] = RtspCam("--stamp", "--size", "640x360", "--fps", "10")
        for camera in cameras.values():
            stack.enter_context(camera)
        rules = [(CONTROLLER[c], c, "0004", 80, 0, 0, 0) for c in cameras]
        database = make_database(tmp_path / "db", rules=rules,
                                 cameras=[(c, cam.url) for c, cam in cameras.items()])
        service = stack.enter_context(logged_in_service(
            make_home(tmp_path / "home"), database, camera_size="640x360",
            main={"arch": str(archive)}, sections={"video": {"decoder": decoder}}))
        names = itertools.count()
        # A stream shows its first picture a moment after it starts playing (for UDP up to
        # libVLC's caching later); a photo asked for meanwhile waits for that picture, so
        # even the first photo right after the stream is up shows a stamped picture.
        for camera in cameras:
            assert service.wait_for_log(f"[{camera - 1}] видеопоток доступен 640x360", 30)
            assert shoot(service, archive, camera, next(names))[1] is not None, (
                f"camera {camera}'s first photo shows no picture")
        ages = {}
        for camera in list(cameras) * 2:
            sent_at, stamp = shoot(service, archive, camera, next(names))
            assert stamp is not None, f"a photo of camera {camera} without a readable stamp"
            ages.setdefault(camera, []).append(signed32(round(sent_at * 1000) - stamp))
        # No older than the bound. A picture may be made after the event was sent (while
        # the service takes it in), but never a second later: that is a broken clock.
        for camera, values in ages.items():
            assert all(-1000 < age < BOUND_MS[decoder][camera] for age in values), (camera, ages)


def test_negative_delay_photographs_the_picture_from_before_the_event(tmp_path):
    """A rule with delay -1000 on an RTSP camera that stamps its pictures: the photo shows
    the picture made about a second before the event was sent, from the kept stream."""
    archive = tmp_path / "photos"
    archive.mkdir()
    with RtspCam("--stamp", "--size", "640x360", "--fps", "10") as camera:
        database = make_database(tmp_path / "db", rules=[(CONTROLLER[RTSP], 1, "0004", 80, -1000,
                                                          0, 0)],
                                 cameras=[(1, camera.url)])
        with logged_in_service(make_home(tmp_path / "home"), database, camera_size="640x360",
                               main={"arch": str(archive)}) as service:
            time.sleep(2)  # more than a second of stream kept
            ages = []
            for number in range(3):
                sent_at, stamp = shoot(service, archive, RTSP, number, CONTROLLER[RTSP])
                assert stamp is not None, "a photo without a readable stamp"
                ages.append(signed32(round(sent_at * 1000) - stamp))
    # One frame interval (100 ms) plus the camera's encoding and the hand-over, either way.
    assert all(850 < age < 1300 for age in ages), ages
