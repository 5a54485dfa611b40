"""A wait of the main thread goes in slices, so that Ctrl-C lands within one;
what its caller sees must be what the same wait returns on any other thread:
the same result or exception, at the same moment (at a close, or at the
time-out), with the same lines logged. Each row runs the wait once on the
main thread and once on another thread, each in a child interpreter, and
compares the two, and both with what the middleware's wait does (the README
states it): a close ends a DDS wait at once, a YRK or OPC UA wait runs to its
time-out; a DDS poll's count bounds each take, not the call."""
import re

import pytest

import tamric_support as ts
from callback_scripts import ENTITIES, run_with_entities
from qam_pytest import free_port

# kind is "<wait>:<thread>:<field>": the wait, the thread that waits ("main"
# or "worker") and the field whose value the most-recent read reports.
# Offsets count from the moment the wait is called:
#   readDataEvents, poll: a sample at 0.2 s, the subscriber closed at 0.5 s,
#     a wait of 1.5 s;
#   readMostRecent: holding 1.0, 2.0 published at 0.5 s, closed at 1.0 s, a
#     wait of 2.0 s;
#   poll count: poll(1, 1.5) while samples come every 5 ms.
# The script prints "outcome:" with what the wait returned or raised, and
# whether before or at its time-out.
WAITING = ENTITIES + """
    import itertools, threading
    wait, where, field = kind.split(":")
    numbers = itertools.count(10)

    def publish(value=None):
        getattr(data, "set" + field)(float(next(numbers) if value is None else value))
        pub.publish(data, 1.0)

    def at(seconds, action):
        def run():
            began.wait()
            time.sleep(max(0.0, start[0] + seconds - time.monotonic()))
            action()

        threading.Thread(target=run, daemon=True).start()

    began, start = threading.Event(), [0.0]
    polled = []
    if wait in ("readDataEvents", "poll"):
        deadline = time.monotonic() + 20
        while not sub.readDataEvents(everything, 0, 0.0):
            assert time.monotonic() < deadline, "nothing arrived"
            publish()
            time.sleep(0.05)
        time.sleep(0.3)
        sub.readDataEvents(everything, 0, 0.0)
        handle = cls.staticSubscribe(sub, everything, lambda s, e: polled.append(e))
        at(0.2, publish)
        at(0.5, sub.close)
        timeout = 1.5
        some = lambda n: "some" if n else "none"  # OPC UA may hand a sample over in parts
        if wait == "readDataEvents":
            waiting = lambda: some(len(sub.readDataEvents(everything, 1000, timeout)))
        else:
            waiting = lambda: some(sub.poll(0, timeout))
    elif wait == "readMostRecent":
        mrv = cls.staticGetMrvSubscriber(factory, uri, pyqamapi.PsQoSList(), properties)
        values = lambda: [getattr(v, "get" + field)() for v in mrv.readMostRecent(0.0)]
        deadline = time.monotonic() + 20
        while values() != [1.0]:
            assert time.monotonic() < deadline, "nothing arrived"
            publish(1.0)
            time.sleep(0.05)
        at(0.5, lambda: publish(2.0))
        at(1.0, mrv.close)
        timeout = 2.0
        waiting = lambda: [getattr(v, "get" + field)() for v in mrv.readMostRecent(timeout)]
    else:
        handle = cls.staticSubscribe(sub, everything, lambda s, e: polled.append(e))

        def feed():
            while True:
                publish()
                time.sleep(0.005)

        threading.Thread(target=feed, daemon=True).start()
        deadline = time.monotonic() + 20
        while not sub.poll(0, 0.1):
            assert time.monotonic() < deadline, "nothing arrived"
        timeout = 1.5
        waiting = lambda: (lambda n: n if n <= 3 else "many")(sub.poll(1, timeout))

    def run():
        start[0] = time.monotonic()
        began.set()
        try:
            what = "returned %s" % (waiting(),)
        except Exception as e:
            what = "raised %s" % type(e).__name__
        when = "at the time-out" if time.monotonic() - start[0] > timeout - 0.5 else "before the time-out"
        print("outcome:", what, when, flush=True)

    if where == "main":
        run()
    else:
        worker = threading.Thread(target=run)
        worker.start()
        worker.join()
"""

POWER_FIELD = next(f.accessor for f in ts.CATALOGUE["PowerMeasurements"] if f.kind == "DOUBLE")

# What the middleware's own wait does; the main thread must do the same.
EXPECTED = {
    ("yrk", "readDataEvents"): "returned some at the time-out",
    ("yrk", "poll"): "returned some at the time-out",
    ("yrk", "readMostRecent"): "returned [2.0] at the time-out",
    ("yrk", "poll count"): "returned 1 before the time-out",
    ("dds", "readDataEvents"): "returned some before the time-out",
    ("dds", "poll"): "returned some before the time-out",
    ("dds", "readMostRecent"): "raised IllegalStateException before the time-out",
    ("dds", "poll count"): "returned many at the time-out",
    ("opcua", "readDataEvents"): "returned some at the time-out",
    ("opcua", "poll"): "returned some at the time-out",
    ("opcua", "readMostRecent"): "returned [2.0] at the time-out",
    ("opcua", "poll count"): "returned 1 before the time-out",
}


@pytest.fixture(params=["yrk", "dds", "opcua"])
def middleware(request):
    """(name, module, type, field, uri maker, properties)."""
    if request.param == "yrk":
        return "yrk", "ModVorel", "AltAz", "Alt", lambda: "yrk://127.0.0.1:%d/waits/AltAz" % free_port(), {}
    endpoint = request.getfixturevalue(request.param)
    return (request.param, "ModTamric", "PowerMeasurements", POWER_FIELD,
            lambda: endpoint.uri("PowerMeasurements"), endpoint.properties)


def error_lines(outcome):
    """The ERROR lines logged, without their time and URI."""
    return [re.sub(r" Uri:.*", "", line[line.index("ERROR"):]) for line in outcome.stderr.splitlines()
            if "ERROR" in line]


@pytest.mark.parametrize("wait", ["readDataEvents", "poll", "readMostRecent", "poll count"])
def test_a_main_thread_wait_ends_as_on_any_other_thread(middleware, wait):
    name, module, type_name, field, uri, properties = middleware
    seen = {}
    for where in ("worker", "main"):
        outcome = run_with_entities(WAITING, module, type_name, uri(), properties, ":".join([wait, where, field]),
                                    "self", timeout=60)
        assert outcome.status == 0, (where, outcome)
        lines = [line for line in outcome.stdout.splitlines() if line.startswith("outcome:")]
        assert lines, (where, outcome)
        seen[where] = (lines[0], error_lines(outcome))
    assert seen["main"] == seen["worker"], seen
    assert seen["worker"][0] == "outcome: " + EXPECTED[name, wait], seen
