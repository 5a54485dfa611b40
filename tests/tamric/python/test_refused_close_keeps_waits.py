"""A DDS listener's close of its own subscriber is refused and leaves the
subscriber open: the main thread's later waits on it are whole, taking their
full time as on any other thread, instead of ending at their first slice as
they do for a subscriber being closed."""
import pytest

from callback_scripts import ENTITIES, run_with_entities

SCRIPT = ENTITIES + """
    import threading
    wait = kind
    refused = threading.Event()

    def listener(s, e):
        if refused.is_set():
            return
        try:
            s.close()
        except Exception as error:
            print("refused:", type(error).__name__, flush=True)
        refused.set()

    handle = cls.staticSubscribeAsync(sub, everything, listener)
    publish_until(refused.is_set)
    handle.close()

    def feed():
        while True:
            pub.publish(data, 1.0)
            time.sleep(0.02)

    threading.Thread(target=feed, daemon=True).start()
    started = time.monotonic()
    if wait == "readDataEvents":
        sub.readDataEvents(everything, 0, 1.0)
    else:
        polled = cls.staticSubscribe(sub, everything, lambda s, e: None)
        sub.poll(0, 1.0)
    print("waited %.2f s" % (time.monotonic() - started), flush=True)
"""


@pytest.mark.parametrize("wait", ["readDataEvents", "poll"])
def test_a_wait_after_a_refused_close_takes_its_whole_time(dds, wait):
    outcome = run_with_entities(SCRIPT, "ModTamric", "PowerMeasurements", dds.uri("PowerMeasurements"),
                                dds.properties, wait, "self")
    assert outcome.status == 0, outcome
    assert "refused: IllegalStateException" in outcome.stdout, outcome
    waited = float(outcome.stdout.split("waited ")[1].split()[0])
    assert waited >= 0.9, outcome.stdout
