"""The web administration of the real binary once accsim has welcomed it: the login challenge,
the status page and the settings form, with an embedded Firebird database and camsim."""

import re
import subprocess
import threading
import time

import pytest
import requests

from browser import Browser, browser_available
from kestrin import (LOGIN, PASSWORD, Accsim, Camsim, Service, logged_in_service, make_database,
                     read_settings, stored_password, wait_until)

# The cookie goes back only with requests from the service's own site.
COOKIE = re.compile(r"^authfd=(\d+); SameSite=Strict$")


def camera_rows(database):
    """FB_IPC as {id: url}, read with the embedded engine (the service must have stopped)."""
    script = (f"CONNECT '{database}/CBASE.FDB' USER 'SYSDBA' PASSWORD 'masterkey';\n"
              "SET LIST ON;\nSELECT ID, URL FROM FB_IPC ORDER BY ID;\n")
    out = subprocess.run(["isql-fb", "-q", "-b", "-ch", "UTF8"], input=script, text=True,
                         capture_output=True, check=True).stdout
    rows = {}
    for block in out.strip().split("\n\n"):
        fields = dict(line.split(None, 1) for line in block.splitlines() if line.strip())
        if fields:
            rows[int(fields["ID"])] = fields.get("URL", "").strip()
    return rows


@pytest.fixture
def camera():
    with Camsim("--size", "320x240", "--fps", "10") as cam:
        yield cam


@pytest.fixture
def session(home, tmp_path, camera):
    """A running service logged in to accsim, its database known and camera 1 streaming."""
    database = make_database(tmp_path / "db", cameras=[(1, camera.url)], samples=False)
    with logged_in_service(home, database) as service:
        yield service


def admin_session(service):
    """A requests session that has its cookie and sends the credentials."""
    http = requests.Session()
    reply = http.get(service.base + "/", allow_redirects=False, timeout=20)
    assert reply.status_code == 401
    http.auth = (LOGIN, PASSWORD)
    return http


def test_login_challenge_access_and_sign_out(session):
    base = session.base
    # First visit: a challenge and a 13-digit cookie.
    first = requests.get(base + "/", allow_redirects=False, timeout=20)
    assert first.status_code == 401
    assert first.headers["WWW-Authenticate"] == 'Basic realm="Access control"'
    match = COOKIE.match(first.headers["Set-Cookie"])
    assert match and len(match.group(1)) == 13

    # Credentials without a usable cookie are not even looked at.
    reply = requests.get(base + "/", auth=(LOGIN, PASSWORD), cookies={"authfd": "0"},
                         allow_redirects=False, timeout=20)
    assert reply.status_code == 401 and COOKIE.match(reply.headers["Set-Cookie"])

    cookie = {"authfd": match.group(1)}
    page = requests.get(base + "/", auth=(LOGIN, PASSWORD), cookies=cookie, timeout=20)
    assert page.status_code == 200
    assert page.text.startswith('<html lang="ru">')
    assert "<h3>Видеосервер " in page.text and "Размер: 320x240" in page.text

    # A wrong password: the challenge after a pause, without a new cookie.
    started = time.monotonic()
    reply = requests.get(base + "/", auth=(LOGIN, "wrong"), cookies=cookie,
                         allow_redirects=False, timeout=20)
    assert reply.status_code == 401 and "Set-Cookie" not in reply.headers
    assert time.monotonic() - started >= 2.9
    reply = requests.get(base + "/", auth=(LOGIN.upper(), PASSWORD), cookies=cookie,
                         allow_redirects=False, timeout=20)
    assert reply.status_code == 401

    # Named and unnamed paths after the login.
    http = admin_session(session)
    assert http.get(base + "/nowhere", allow_redirects=False).headers["Location"] == "/"
    assert http.get(base + "/demotest", allow_redirects=False).headers["Location"] == "/"
    assert len(http.get(base + "/main.css?v=2").text) == 576

    out = http.get(base + "/exit", allow_redirects=False)
    assert out.status_code == 200
    assert out.headers["Set-Cookie"] == "authfd=0; SameSite=Strict"
    assert out.text.endswith("<body><p>Сеанс завершен</p></body></html>")
    # The browser now sends the 1-character cookie: asked again, whatever it holds.
    again = http.get(base + "/", allow_redirects=False)
    assert again.status_code == 401 and COOKIE.match(again.headers["Set-Cookie"])


def test_settings_form_changes_archive_limit_and_cameras(session, camera, tmp_path, home):
    archive = tmp_path / "new archive"
    archive.mkdir()
    http = admin_session(session)
    form = {"apath": f"{archive}/", "rewrite": "123", "url1": camera.url, "url2": camera.url,
            "url3": 'http://cam/"><script>alert(1)</script>', "c_handle": "3918000000000"}
    reply = http.post(session.base + "/", data=form, allow_redirects=False, timeout=30)
    assert reply.status_code == 302 and reply.headers["Location"] == "/"

    main = read_settings(home)["main"]
    assert main["arch"] == str(archive) and main["archlimit"] == "123"

    # The new address reaches worker 1, which opens it.
    assert session.wait_for_log("[1] видеопоток доступен 320x240", 30)
    page = http.get(session.base + "/", timeout=20).text
    assert f'name="apath" value="{archive}">' in page
    assert 'value="123">&nbsp;MB' in page
    assert ('name="url3" id="url3" value="http://cam/&quot;&gt;&lt;script&gt;alert(1)'
            '&lt;/script&gt;"><br></td>') in page
    assert "<script>" not in page
    assert page.count("Размер: 320x240") == 2
    assert '<a href="/?img=2" target="_blank">' in page

    assert session.stop() == 0
    assert camera_rows(session.database) == {
        1: camera.url, 2: camera.url, 3: 'http://cam/"><script>alert(1)</script>'}


@pytest.mark.parametrize("target, echoed", [
    # An impossible date (month 13) whose text carries markup.
    ("/getsaveframe/?dvs=0012A3B4C5D6&time=<i>x13</i>xxxx", "&lt;i&gt;x13&lt;/i&gt;xxxx"),
    # A 13-character rule id that is no number: the database's error quotes it.
    ("/rules/?editrule=<b>x</b>12345", "&lt;b&gt;x&lt;/b&gt;12345"),
])
def test_error_pages_escape_what_the_request_sent(session, target, echoed):
    reply = admin_session(session).get(session.base + target, timeout=20)
    assert reply.status_code == 500
    assert reply.headers["Content-Type"] == "text/html; charset=utf-8"
    assert echoed in reply.text
    assert "<" not in reply.text


def test_camera_restarts_at_most_once_in_five_seconds(session):
    def restarts():
        return sum("[0] переподключение [Код: 2]" in line for line in session.log_lines())

    def openings():
        return sum("[0] видеопоток доступен" in line for line in session.log_lines())

    opened = openings()
    first = time.monotonic()
    replies = []
    # Requests until the camera has been opened again and a few more after that, all
    # within five seconds of the first.
    extra = 5
    while (extra or len(replies) <= 10) and time.monotonic() - first < 4.5:
        replies.append(requests.get(session.base + "/?restartnow=1", timeout=20))
        if openings() > opened:
            extra -= 1
        time.sleep(0.1)
    assert all(r.status_code == 200 and r.text == "restart" for r in replies)
    assert len(replies) > 10
    assert wait_until(lambda: openings() > opened, 20)
    assert not wait_until(lambda: restarts() > 1, 2)
    assert restarts() == 1


@pytest.mark.skipif(not browser_available(), reason="chromium and chromedriver are not installed")
def test_browser_logs_in_and_sees_camera_1_streaming(session):
    with Browser() as driver:
        # Chromium answers the challenge with the credentials of the address.
        driver.get(f"http://{LOGIN}:{PASSWORD}@127.0.0.1:{session.web_port}/")
        assert driver.title == "Видеосервер"
        assert driver.find_element("id", "url1").get_attribute("value").startswith(
            "http://127.0.0.1:")
        text = driver.find_element("tag name", "body").text
        assert "Камера 1" in text and "Размер: 320x240" in text
        link = driver.find_element("link text", "Смотреть стоп-кадр")
        assert link.get_attribute("href").endswith("/?img=1")


def test_connection_form_connects_the_service_at_once(home, tmp_path):
    database = make_database(tmp_path / "db", samples=False)
    service = Service(home)
    with Accsim(service.server_port, LOGIN, PASSWORD, db_path=database) as server, service:
        assert service.wait_ready()
        time.sleep(6)  # no credentials: the supervision passes leave the server alone
        assert server.state()["logins"] == []
        result = {}

        def post():
            started = time.monotonic()
            reply = requests.post(f"http://127.0.0.1:{service.web_port}/", allow_redirects=False,
                                  data={"server_ip": "127.0.0.1", "server_login": LOGIN,
                                        "server_pass": PASSWORD}, timeout=30)
            result.update(reply=reply, seconds=time.monotonic() - started)

        poster = threading.Thread(target=post)
        poster.start()
        # The supervision pass runs at once, not at its usual five-second step.
        assert wait_until(lambda: server.state()["logins"], 2.5)
        assert poster.is_alive()
        poster.join(30)
        assert result["reply"].status_code == 302 and result["reply"].headers["Location"] == "/"
        assert result["seconds"] >= 9.5
        # The next supervision pass followed at once: the server has welcomed the service,
        # the credentials are stored, and "/" now asks for the administrator's login.
        assert server.state()["sessions"] == 1
        assert read_settings(home)["connect"] == {
            "server": "127.0.0.1", "login": LOGIN, "pass": stored_password(PASSWORD)}
        reply = requests.get(f"http://127.0.0.1:{service.web_port}/", allow_redirects=False,
                             timeout=20)
        assert reply.status_code == 401
