"""An access-control server that sends its events in fragments or buries them behind huge
messages: the real binary, accsim (python3-websockets does the fragmenting), camsim and an
embedded Firebird database with one rule."""

import json
import re
import time

import pytest
import requests

from kestrin import Camsim, free_port, logged_in_service, make_database, wait_until

CONTROLLER = "0012A3B4C5D6"


def event_text(when, **members):
    """An event of the rule's kind at `when` ("2021-08-12T14:05:09"), with further members."""
    event = {"type": "event", "time": when, "dvs": CONTROLLER, "ev1": "2", "ev2": "4",
             "key": "0", "id": "1", **members}
    return json.dumps(event, separators=(",", ":"))


def photo_name(when):
    """The photo file of the event at `when` (name format 0: hexadecimal date and time)."""
    day, clock = when.split("T")
    year, month, day = (int(x) for x in day.split("-"))
    hour, minute, second = (int(x) for x in clock.split(":"))
    fields = (day, month, year % 100, hour, minute, second)
    return f"{CONTROLLER}_" + "".join(f"{x:02X}" for x in fields) + "1.jpg"


def metric(port, name):
    text = requests.get(f"http://127.0.0.1:{port}/metrics", timeout=10).text
    match = re.search(r"^" + re.escape(name) + r" (\S+)$", text, re.M)
    return float(match.group(1)) if match else None


@pytest.fixture
def running(home, tmp_path):
    """The service logged in, camera streaming, the rule loaded (one event photographed),
    metrics on `running.metrics_port`."""
    with Camsim("--size", "320x240", "--fps", "10") as camera:
        folder = make_database(tmp_path / "db", cameras=[(1, camera.url)],
                               rules=[(CONTROLLER, 1, "0204", 80, 0, 0, 0)])
        metrics_port = free_port()
        with logged_in_service(home, folder,
                               sections={"metrics": {"port": str(metrics_port)}}) as service:
            service.metrics_port = metrics_port
            service.archive = home / "images"
            # The rules are read once the queue has run empty: the first events may find none.
            first = service.archive / photo_name("2021-08-12T14:05:00")
            for _ in range(10):
                service.server.post("/send", event_text("2021-08-12T14:05:00"))
                if wait_until(lambda: first.exists(), 2):
                    break
            assert first.exists()
            yield service
            assert service.stop() == 0


def test_an_event_in_fragments_gives_one_photo_and_counts_once(running):
    """Two fragments, and a message of 2002 frames, each frame holding the event piece: each
    message is one event and one photo, its frames are not events."""
    before = metric(running.metrics_port, "kestrin_events_received_total")
    halves = event_text("2021-08-12T14:05:01", extra={"type": "event"})
    middle = halves.index('"extra"')
    running.server.post("/fragments", [halves[:middle], halves[middle:]])

    head = event_text("2021-08-12T14:05:02")[:-1] + ',"pad":['
    pieces = [head, *['{"type":"event"},'] * 2000, "0]}"]
    assert sum(map(len, pieces)) < 64 << 10
    running.server.post("/fragments", pieces)

    for when in ("2021-08-12T14:05:01", "2021-08-12T14:05:02"):
        assert wait_until(lambda: (running.archive / photo_name(when)).exists(), 10), when
    # Both counted by now: an event is counted before its photo is taken.
    assert metric(running.metrics_port, "kestrin_events_received_total") == before + 2
    assert running.server.state()["sessions"] == 1


def test_a_15_mb_event_is_dropped_unread_and_the_event_behind_it_is_photographed(running):
    port = running.metrics_port
    before = metric(port, "kestrin_events_received_total")
    huge = event_text("2021-08-12T14:05:03", pad="x" * 15_000_000)
    running.server.post("/send", huge)
    running.server.post("/send", event_text("2021-08-12T14:05:04"))

    assert wait_until(lambda: (running.archive / photo_name("2021-08-12T14:05:04")).exists(), 20)
    assert metric(port, "kestrin_link_messages_dropped_total") == 1
    assert metric(port, "kestrin_events_received_total") == before + 1
    time.sleep(1)
    assert not (running.archive / photo_name("2021-08-12T14:05:03")).exists()
    assert running.server.state()["sessions"] == 1
