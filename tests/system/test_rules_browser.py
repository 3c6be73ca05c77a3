"""The administrator's road in a real browser (headless Chromium through Selenium): add a rule
with the form, fire its demonstration event with "тест", open the saved frame from the status
page."""

import pytest
import requests
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

from browser import Browser, browser_available
from kestrin import (Accsim, Camsim, LOGIN, PASSWORD, Service, make_database, store_credentials,
                     wait_until)



pytestmark = pytest.mark.skipif(not browser_available(), reason="Chromium is not installed")


@pytest.fixture
def browser():
    with Browser() as driver:
        yield driver


def test_add_rule_fire_demo_event_and_view_saved_frame(home, tmp_path, browser):
    with Camsim("--size", "320x240", "--fps", "10") as camera:
        database = make_database(tmp_path / "db", cameras=[(1, camera.url)])
        archive = tmp_path / "archive"
        archive.mkdir()
        store_credentials(home, {"arch": str(archive)})
        service = Service(home)
        with Accsim(service.server_port, LOGIN, PASSWORD, db_path=database), service:
            assert service.wait_ready()
            base = f"http://127.0.0.1:{service.web_port}"
            assert wait_until(lambda: _logged_in(base), 20)
            assert service.wait_for_log("[0] видеопоток доступен 320x240", 20)
            wait = WebDriverWait(browser, 20)

            # The browser answers the Basic challenge with the credentials of the address.
            browser.get(f"http://{LOGIN}:{PASSWORD}@127.0.0.1:{service.web_port}/rules")
            wait.until(lambda d: "Добавить новое правило:" in d.page_source)
            Select(browser.find_element(By.ID, "dvs")).select_by_value("0012A3B4C5D61")
            Select(browser.find_element(By.ID, "event")).select_by_visible_text(
                "нажата кнопка (программно)")
            Select(browser.find_element(By.ID, "cam")).select_by_value("1")
            # Nothing marked in add mode: the browser shows the first quality, 100.
            assert Select(browser.find_element(By.ID, "quality")).first_selected_option.text \
                == "100"
            browser.find_element(By.CSS_SELECTOR, 'input[value="добавить правило"]').click()
            wait.until(lambda d: "нажата кнопка (программно)</td>" in d.page_source)
            row = browser.find_element(
                By.XPATH, "//tr[td[1][starts-with(normalize-space(.), '[0012A3B4C5D6]')]]")
            assert [c.text for c in row.find_elements(By.TAG_NAME, "td")][:6] == [
                "[0012A3B4C5D6] Главный вход", "нажата кнопка (программно)", "1", "100", "0",
                "нет"]

            # "тест" opens the demonstration event in a new tab.
            rules_tab = browser.current_window_handle
            row.find_element(By.LINK_TEXT, "тест").click()
            wait.until(lambda d: len(d.window_handles) == 2)
            browser.switch_to.window([h for h in browser.window_handles if h != rules_tab][0])
            wait.until(lambda d: "демонстрационное событие сгенерировано" in d.page_source)
            assert wait_until(lambda: list(archive.glob("0012A3B4C5D6_*1.jpg")), 10)
            browser.close()
            browser.switch_to.window(rules_tab)

            # The status page links camera 1's last saved frame.
            browser.find_element(By.LINK_TEXT, "Главная").click()
            wait.until(lambda d: "Смотреть последний сохраненый кадр" in d.page_source)
            browser.find_element(By.LINK_TEXT, "Смотреть последний сохраненый кадр").click()
            wait.until(lambda d: len(d.window_handles) == 2)
            browser.switch_to.window([h for h in browser.window_handles if h != rules_tab][0])
            size = wait.until(lambda d: d.execute_script(
                "const i = document.querySelector('img');"
                "return i && i.complete && i.naturalWidth ? [i.naturalWidth, i.naturalHeight]"
                " : null;"))
            assert size == [320, 240]
            assert "/getsaveframe/?dvs=0012A3B4C5D6&time=" in browser.current_url


def _logged_in(base):
    try:
        http = requests.Session()
        http.auth = (LOGIN, PASSWORD)
        http.get(base + "/", allow_redirects=False, timeout=10)
        reply = http.get(base + "/", allow_redirects=False, timeout=10)
        # Before the server's welcome "/" is the connection form.
        return reply.status_code == 200 and "<h3>Видеосервер" in reply.text
    except requests.ConnectionError:
        return False
