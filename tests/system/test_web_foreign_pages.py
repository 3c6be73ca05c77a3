"""The administrator's own pages change the service in real Chromium, pages of other
origins cannot: a page of another site (localhost while the administrator uses 127.0.0.1)
gets no cookie and so no login, a page of the same site on another port is refused by
origin. A recording server shows which cookies Chromium sends where."""

import http.server
import re
import threading
from urllib.parse import urlsplit

import pytest
import requests
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

from browser import Browser, browser_available
from kestrin import (LOGIN, PASSWORD, Camsim, free_port, logged_in_service, make_database,
                     read_settings)

pytestmark = pytest.mark.skipif(not browser_available(), reason="Chromium is not installed")

RULE = ("0012A3B4C5D6", 1, "0004", 100, 0, 0, 0)


class ForeignSite:
    """Pages of another origin on 127.0.0.1:port, reached as localhost (another site) or as
    127.0.0.1 (the same site, another port). "/probe" records the cookies each request
    brought, by page and host name."""

    def __init__(self, web_port):
        self.port = free_port()
        self.web = f"http://127.0.0.1:{web_port}"
        self.cookies = {}
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                self.do_GET()

            def do_GET(self):
                path, _, query = self.path.partition("?")
                host = self.headers.get("Host", "").split(":")[0]
                if path == "/probe":
                    site.cookies[query] = self.headers.get("Cookie", "")
                    body = "probe"
                elif path == "/favicon.ico":
                    self.send_error(404)
                    return
                else:
                    body = site.page(path[1:], query, f"{path[1:]}@{host}")
                data = body.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def page(self, name, folder, key):
        """`name`: "img" (the settings form as a picture, and a probe picture), "go" and
        "postgo" (a navigation to the probe, by GET and by POST), "get" or "post" (the
        settings form sent by the page)."""
        probe = f"http://127.0.0.1:{self.port}/probe?{key}"
        fields = {"c_handle": "1", "rewrite": "999", "apath": folder}
        query = "&".join(f"{n}={v}" for n, v in fields.items())
        inputs = "".join(f'<input type="hidden" name="{n}" value="{v}">'
                         for n, v in fields.items())
        submit = "<script>document.forms[0].submit()</script>"
        body = {
            "img": f'<img src="{self.web}/?{query}"><img src="{probe}">',
            "go": f"<script>location.href = '{probe}'</script>",
            "postgo": f'<form method="post" action="{probe}"></form>{submit}',
            "get": f'<form action="{self.web}/">{inputs}</form>{submit}',
            "post": f'<form method="post" action="{self.web}/x">{inputs}</form>{submit}',
        }[name]
        return f"<html><body>{body}</body></html>"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def site(home, tmp_path):
    with Camsim("--size", "320x240", "--fps", "10") as camera:
        database = make_database(tmp_path / "db", cameras=[(1, camera.url)], rules=[RULE])
        archive = tmp_path / "archive"
        archive.mkdir()
        with logged_in_service(home, database, main={"arch": str(archive)}) as service:
            service.camera = camera
            service.archive = archive
            foreign = ForeignSite(service.web_port)
            try:
                with Browser() as driver:
                    service.driver = driver
                    service.foreign = foreign
                    yield service
            finally:
                foreign.close()


def camera_1_address(service):
    http = requests.Session()
    http.get(service.base + "/", timeout=20)  # the cookie
    page = http.get(service.base + "/", auth=(LOGIN, PASSWORD), timeout=20).text
    found = re.search(r'name="url1" id="url1" value="([^"]*)"', page)
    return found and found.group(1)


def test_foreign_pages_change_nothing_and_own_forms_work(site, home, tmp_path):
    driver, foreign = site.driver, site.foreign
    wait = WebDriverWait(driver, 20)
    driver.get(f"http://{LOGIN}:{PASSWORD}@127.0.0.1:{site.web_port}/")
    wait.until(lambda d: "Камера 1" in d.page_source)

    # Chromium sends the cookie of 127.0.0.1 to any of its ports, but only when the page
    # that asks is of the same site: a page of another site gets the login challenge
    # whatever it does. (A navigation that meets the challenge would open the browser's
    # login prompt, so the navigations of the other site go to the probe.)
    for host in ("127.0.0.1", "localhost"):
        for page in ("go", "postgo", "img"):
            driver.get(f"http://{host}:{foreign.port}/{page}?{tmp_path}")
            wait.until(lambda d: f"{page}@{host}" in foreign.cookies)
    for page in ("go", "postgo", "img"):
        assert "authfd=" in foreign.cookies[f"{page}@127.0.0.1"], page
        assert "authfd=" not in foreign.cookies[f"{page}@localhost"], page

    # A foreign page that sends the settings form (as a picture from the other site; as a
    # picture and as a form sent by GET and by POST from another port of this site)
    # changes nothing: neither the archive folder and limit nor camera 1's address.
    for host, page in (("localhost", "img"), ("127.0.0.1", "img"), ("127.0.0.1", "get"),
                       ("127.0.0.1", "post")):
        driver.get(f"http://{host}:{foreign.port}/{page}?{tmp_path}")
        if page != "img":
            wait.until(lambda d: urlsplit(d.current_url).port == site.web_port)
        wait.until(lambda d: d.execute_script("return document.readyState") == "complete")
        main = read_settings(home)["main"]
        assert main["arch"] == str(site.archive) and main.get("archlimit") != "999", \
            (host, page)
        assert camera_1_address(site) == site.camera.url, (host, page)

    # The administrator's own form still saves.
    driver.get(f"http://127.0.0.1:{site.web_port}/")
    field = wait.until(lambda d: d.find_element(By.ID, "rewrite"))
    field.clear()
    field.send_keys("321")
    driver.find_element(By.CSS_SELECTOR, 'input[value="Сохранить изменения"]').click()
    wait.until(lambda d: read_settings(home)["main"].get("archlimit") == "321")
    assert camera_1_address(site) == site.camera.url

    # So do the rules editor's edit form and delete link.
    driver.find_element(By.LINK_TEXT, "Правила").click()
    wait.until(lambda d: "[0012A3B4C5D6]" in d.page_source)
    driver.find_element(By.LINK_TEXT, "править").click()
    wait.until(lambda d: "Редактировать правило:" in d.page_source)
    Select(driver.find_element(By.ID, "quality")).select_by_value("50")
    driver.find_element(By.CSS_SELECTOR, 'input[value="изменить правило"]').click()
    wait.until(lambda d: urlsplit(d.current_url).path == "/rules"
               and "<td>50</td>" in d.page_source)
    driver.find_element(By.LINK_TEXT, "удалить").click()
    wait.until(lambda d: "править" not in d.page_source
               and "Добавить новое правило:" in d.page_source)
