"""A wait of the main thread that a close ends: another thread (or a polled
callback) closes the subscriber while the main thread waits. The main
thread's wait goes in slices, each a call of its own into the subscriber;
it ends as the same wait on any other thread ends, returning what it took,
where the slice after the close raised "Subscriber already closed" and the
taken event was lost. The script runs in a child interpreter (YRK's AltAz,
samples of its own)."""
import uuid

import pytest

from callback_scripts import ENTITIES, run_with_entities
from qam_pytest import free_port

# The kind of callback names the wait. A profile hook tells the closing thread that the wait's
# call has begun; it then publishes one sample and closes the subscriber
# 0.5 s later (a polled callback closes its own).
CLOSED_DURING_THE_WAIT = """
    import threading
    wait = kind
    mrv = cls.staticGetMrvSubscriber(factory, uri, pyqamapi.PsQoSList(), properties)
    publish_until(lambda: sub.readDataEvents(everything, 0, 0.0))
    time.sleep(0.2)
    sub.readDataEvents(everything, 0, 0.0)
    began = threading.Event()

    def watch(frame, event, arg):
        if event == "c_call":
            began.set()

    def close_later():
        began.wait()
        pub.publish(data, 1.0)
        time.sleep(0.5)
        (mrv if wait == "readMostRecent" else sub).close()

    if wait == "poll":
        handle = cls.staticSubscribe(sub, everything, lambda s, e: s.close())
        waiting = lambda: sub.poll(0, 2.0)
    elif wait == "readDataEvents":
        waiting = lambda: len(sub.readDataEvents(everything, 1000, 2.0))
        threading.Thread(target=close_later, daemon=True).start()
    else:
        waiting = lambda: type(mrv.readMostRecent(2.0)).__name__
        threading.Thread(target=close_later, daemon=True).start()
    if wait == "poll":
        threading.Thread(target=lambda: (began.wait(), pub.publish(data, 1.0)), daemon=True).start()
    sys.setprofile(watch)
    try:
        print("returned", waiting(), flush=True)
    except Exception as e:
        sys.setprofile(None)
        print("raised %s: %s" % (type(e).__name__, e), flush=True)
    sys.setprofile(None)
"""


@pytest.mark.parametrize("wait, returned", [("readDataEvents", "returned 1"), ("poll", "returned 1"),
                                            ("readMostRecent", "returned list")])
def test_a_close_during_a_main_thread_wait_ends_it_with_what_it_took(wait, returned):
    uri = f"yrk://127.0.0.1:{free_port()}/closed/{uuid.uuid4().hex[:12]}"
    outcome = run_with_entities(ENTITIES + CLOSED_DURING_THE_WAIT, "ModVorel", "AltAz", uri, {}, wait, "self",
                                timeout=30)
    assert returned in outcome.stdout, outcome
    assert outcome.status == 0, outcome
