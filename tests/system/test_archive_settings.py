"""The settings page of the real binary refuses an archive folder or a limit that the service
could not use, says why in the page's own words, and keeps the old value in memory and in
vs_settings.ini."""

import pytest

from kestrin import administered_service, read_settings


@pytest.fixture
def admin(tmp_path, home):
    archive = tmp_path / "archive"
    archive.mkdir()
    with administered_service(home, {"arch": str(archive), "archlimit": "3"}) as (service, http):
        service.archive = archive
        service.http = http
        yield service


def post(service, fields):
    return service.http.post(service.base + "/", data={**fields, "c_handle": "1"},
                             allow_redirects=False, timeout=20)


FOLDER_KEPT = "<p><strong>Путь к фотоархиву не изменен: "
LIMIT_KEPT = "<p><strong>Предел перезаписи архива не изменен: "


def test_unusable_folders_and_limits_are_refused_and_the_old_values_stay(admin, home):
    archive = admin.archive
    refusals = [
        ({"apath": ".."},
         FOLDER_KEPT + "«..» — не полный путь, укажите путь от корня, начиная с /</strong></p>"),
        ({"apath": "images/../.."},
         FOLDER_KEPT + "«images/../..» — не полный путь, укажите путь от корня, начиная с /"),
        ({"apath": f"{archive}/../.."},
         FOLDER_KEPT + f"путь «{archive}/../..» не должен содержать «..»</strong></p>"),
        ({"apath": "/proc"},
         FOLDER_KEPT + "в папку «/proc» нельзя записать файл (файловая система не позволяет "
                       "создать файл)</strong></p>"),
        ({"apath": f"{archive}/missing"},
         FOLDER_KEPT + f"папка «{archive}/missing» не найдена</strong></p>"),
    ]
    for text in ("abc", "1e99", "0x10", "-1", "4.0"):
        refusals.append(({"rewrite": text},
                         LIMIT_KEPT + f"«{text}» — не целое число; укажите целое число MB от 0 "
                                      "до "))
    refusals.append(({"rewrite": "2147483648"},
                     LIMIT_KEPT + "2147483648 MB не меньше размера диска фотоархива ("))
    for fields, notice in refusals:
        # As a browser sends the form: the other field with its value in force.
        reply = post(admin, {"apath": str(archive), "rewrite": "3", **fields})
        assert reply.status_code == 200, fields
        assert notice in reply.text, fields
        assert reply.text.count("не изменен") == 1, fields
        # The page shows the values in force: the old ones, in memory and in the file.
        assert f'name="apath" value="{archive}">' in reply.text
        assert 'id="rewrite" min="0" max="1000000" value="3">' in reply.text
        main = read_settings(home)["main"]
        assert (main["arch"], main["archlimit"]) == (str(archive), "3"), fields

    # A usable folder and limit are taken as before.
    other = archive.parent / "other"
    other.mkdir()
    reply = post(admin, {"apath": f"{other}/", "rewrite": "2"})
    assert reply.status_code == 302 and reply.headers["Location"] == "/"
    main = read_settings(home)["main"]
    assert (main["arch"], main["archlimit"]) == (str(other), "2")
    page = admin.http.get(admin.base + "/", timeout=20).text
    assert f'name="apath" value="{other}">' in page and "не изменен" not in page
    assert list(other.iterdir()) == []  # the test write left nothing behind
