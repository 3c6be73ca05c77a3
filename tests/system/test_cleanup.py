"""The archive cleaner of the real binary keeps the free-space floor of the archive: it deletes
the oldest photos, and nothing but photos, until the floor is reached, and leaves a floor that
the disk cannot reach alone. The small disks are tmpfs mounts of 5 MB."""

import os
import time

from kestrin import (administered_service, free_bytes, make_home, read_settings, small_disk,
                     Service, wait_until)

MB = 1048576
# A floor far above any disk here (MB).
HUGE_FLOOR = 2_000_000_000
# Six pages of tmpfs: 160 photos fill 3.75 of its 5 MB.
PHOTO_SIZE = 24576
PHOTOS = 160


def photo_names():
    """Names of the service's naming, oldest first: single and multi-frame photos of events a
    minute apart, every third in the decimal format 1 (left from an earlier setting)."""
    names = []
    for i in range(PHOTOS):
        hour, minute = divmod(i, 60)
        kind = "12"[i % 2]
        if i % 3 == 2:
            names.append(f"0012A3B4C5D6_120821{hour:02d}{minute:02d}00{kind}.jpg")
        else:
            names.append(f"0012A3B4C5D6_0C0815{hour:02X}{minute:02X}00{kind}.jpg")
    return names


NAMES = photo_names()


def fill(archive):
    """Photos and, older than all of them, files that are no photos of the service; returns the
    paths of the latter."""
    now = time.time()
    for i, name in enumerate(NAMES):
        path = archive / name
        path.write_bytes(b"\xff\xd8" + os.urandom(PHOTO_SIZE - 2))
        os.utime(path, (now - 10000 + i, now - 10000 + i))
    (archive / "holiday.jpg").write_bytes(b"\xff\xd8" + os.urandom(8190))
    (archive / "IMG_20230801_120000.jpg").write_bytes(b"\xff\xd8")
    (archive / "notes.txt").write_text("not a photo")
    (archive / "upper.JPG").write_bytes(b"x")
    (archive / "sub").mkdir()
    (archive / "sub" / "0012A3B4C5D6_0D0815000000.jpg").write_bytes(b"x")
    (archive / "0012A3B4C5D6_0D08150000001.jpg").symlink_to(archive / "holiday.jpg")
    others = [p for p in archive.rglob("*") if p.name not in NAMES]
    for path in others:
        os.utime(path, (now - 20000, now - 20000), follow_symlinks=False)
    return others


def assert_pruned_to(archive, others, floor_mb):
    """The oldest photos went, one by one until the floor was reached and no further; every
    other file stayed."""
    free = free_bytes(archive)
    assert floor_mb * MB <= free < floor_mb * MB + PHOTO_SIZE
    left = sorted(p.name for p in archive.glob("0012A3B4C5D6_*") if p.name in NAMES)
    assert left and left == sorted(NAMES[PHOTOS - len(left):])
    assert all(os.path.lexists(p) for p in others)


def test_first_check_a_minute_after_start_prunes_photos_only_and_skips_an_unreachable_floor(
        tmp_path):
    huge_archive, kept_archive = tmp_path / "huge", tmp_path / "kept"
    huge_archive.mkdir()
    kept_archive.mkdir()
    fill(huge_archive)
    fill(kept_archive)
    with small_disk(tmp_path / "small") as pruned_archive:
        others = fill(pruned_archive)
        assert free_bytes(pruned_archive) < 4 * MB
        homes = [make_home(tmp_path / f"home{i}") for i in range(3)]
        for home, archive, limit in zip(homes, (pruned_archive, huge_archive, kept_archive),
                                        (4, HUGE_FLOOR, 0)):
            (home / "vs_settings.ini").write_text(f"[main]\narch={archive}\narchlimit={limit}\n")

        with Service(homes[0]) as pruned, Service(homes[1]) as huge, Service(homes[2]) as kept:
            assert pruned.wait_ready() and huge.wait_ready() and kept.wait_ready()
            started = time.monotonic()
            assert any(f"Предел перезаписи архива {HUGE_FLOOR} MB не меньше размера диска" in line
                       and "архив не перезаписывается" in line for line in huge.log_lines())
            assert wait_until(lambda: free_bytes(pruned_archive) >= 4 * MB, timeout=80, step=0.5)
            # The first check comes a minute after start.
            assert time.monotonic() - started > 50
            time.sleep(2)
            assert pruned.stop() == 0 and huge.stop() == 0 and kept.stop() == 0
        assert_pruned_to(pruned_archive, others, 4)

    # A floor the disk cannot reach, and limit 0: nothing is ever deleted.
    for archive in (huge_archive, kept_archive):
        assert len([p for p in archive.glob("*.jpg") if p.name in NAMES]) == PHOTOS


def test_settings_page_refuses_a_limit_the_disk_cannot_reach_and_prunes_to_one_it_can(
        tmp_path, home):
    with small_disk(tmp_path / "small") as archive:
        others = fill(archive)
        assert free_bytes(archive) < 4 * MB
        with administered_service(home, {"arch": str(archive), "archlimit": "0"}) as (
                service, http):
            def post_limit(limit):
                return http.post(service.base + "/", data={"rewrite": limit, "c_handle": "1"},
                                 allow_redirects=False, timeout=20)

            for limit in ("5", "6", "2147483647"):
                reply = post_limit(limit)
                assert reply.status_code == 200, limit
                assert (f"<p><strong>Предел перезаписи архива не изменен: {limit} MB не меньше "
                        "размера диска фотоархива (5 MB); укажите целое число MB от 0 до 4 "
                        "(0 отключает перезапись)</strong></p>") in reply.text
                assert 'id="rewrite" min="0" max="1000000" value="0">' in reply.text
            assert read_settings(home)["main"]["archlimit"] == "0"

            # A limit below the disk's size is taken and checked at once.
            reply = post_limit("4")
            assert reply.status_code == 302
            assert read_settings(home)["main"]["archlimit"] == "4"
            assert wait_until(lambda: free_bytes(archive) >= 4 * MB, timeout=10)
            time.sleep(1)  # a pass that went on past the limit would have deleted more by now
            assert_pruned_to(archive, others, 4)
