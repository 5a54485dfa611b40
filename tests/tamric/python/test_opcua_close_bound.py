"""A thread that holds a lock around an OPC UA subscriber's close() while the
subscriber's listener waits for that lock: the close gives up waiting after
its 5 s, says so, and the process ends normally (monitored items and polling)."""
import json

import pytest

from child_python import finish, start_script
import tamric_support as ts

SCRIPT = """
    import json, sys, threading, time
    import pyqamapi, ModQelif, ModTamric
    properties, uri, tname, setter, kind = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
    cls = getattr(ModTamric.Tamric, tname)
    f = pyqamapi.ZocFactory()
    sub = cls.staticGetSubscriber(f, uri, pyqamapi.PsQoSList(), properties)
    pub = cls.staticGetPublisher(f, uri, pyqamapi.PsQoSList(), properties)
    lock = threading.Lock()
    entered = threading.Event()
    subscribing = threading.get_ident()
    def listener(s, e):
        # Samples queued before the subscription are handed over on the
        # subscribing thread, which holds the lock.
        if threading.get_ident() == subscribing:
            return
        entered.set()
        with lock:
            pass
    lock.acquire()
    h = cls.staticSubscribeAsync(sub, cls.staticGetDataEventFilter(), listener)
    data = pub.createDataEntity()
    i = 0
    while not entered.wait(0.05):
        i += 1
        getattr(data, "set" + setter)(float(i) if kind in ("DOUBLE", "FLOAT") else i)
        pub.publish(data, 2.0)
    t = time.monotonic()
    sub.close()
    print("closed after %.1f s" % (time.monotonic() - t), flush=True)
    lock.release()
    pub.close()
"""

LEFT_RUNNING = "Subscriber closed while a callback of it still runs on another thread"


@pytest.mark.parametrize("poll", ["0", "1"])
def test_a_close_beside_a_listener_waiting_for_its_callers_lock_ends_at_its_limit(opcua, poll):
    name = next(t for t in ts.TYPES if len(ts.CATALOGUE[t]) == 1)
    field = ts.CATALOGUE[name][0]
    properties = dict(opcua.properties)
    properties["opc.ps.usePollSubscriber"] = poll
    process = start_script(SCRIPT, args=[json.dumps(properties), opcua.uri(name), name, field.accessor, field.kind])
    outcome = finish(process, timeout=40)
    assert outcome.status == 0, outcome
    seconds = float(outcome.stdout.split("closed after ")[1].split()[0])
    assert seconds <= 7.0, outcome.stdout
    assert LEFT_RUNNING in outcome.stderr, outcome.stderr
