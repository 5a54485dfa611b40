"""A polled callback that calls sys.exit or raises KeyboardInterrupt (what
Ctrl-C raises inside it) ends the poll that runs it at once: no further
callback runs and the poll raises it, on the main thread as on any other
(the poll ran on to its time-out, calling the callback for every sample,
and raised it only then). The script runs in a child interpreter, since
SystemExit ends it."""
import pytest

from callback_scripts import ENTITIES, run_with_entities
from qam_pytest import free_port

# kind is "<thread>:<how>": the poll runs on the main thread or on another,
# and its callback ends it by sys.exit(3) or KeyboardInterrupt on its first
# sample, while samples come every 2 ms. The main thread lets SystemExit end
# the script.
POLLED_CALLBACK_ENDING = ENTITIES + """
    import threading
    where, how = kind.split(":")
    calls = []

    def polled(s, event):
        calls.append(time.monotonic())
        if len(calls) == 1:
            if how == "exit":
                sys.exit(3)
            raise KeyboardInterrupt

    handle = cls.staticSubscribe(sub, everything, polled)

    def feed():
        while True:
            pub.publish(data, 1.0)
            time.sleep(0.002)

    threading.Thread(target=feed, daemon=True).start()
    ended = []

    def poll():
        try:
            sub.poll(0, 3.0)
            ended.append(None)
        except BaseException as e:
            ended.append(e)
            print("ended by %s after %.1f s, %d more callbacks" %
                  (type(e).__name__, time.monotonic() - calls[0], len(calls) - 1), flush=True)
            if where == "main":
                raise

    if where == "main":
        poll()
    else:
        worker = threading.Thread(target=poll)
        worker.start()
        worker.join()
    print("poll returned", ended, flush=True)
"""

RAISED = {"exit": "SystemExit", "interrupt": "KeyboardInterrupt"}


@pytest.fixture(params=["yrk", "dds"])
def entities(request):
    if request.param == "yrk":
        return "ModVorel", "AltAz", "yrk://127.0.0.1:%d/polled/ending" % free_port(), {}
    dds = request.getfixturevalue("dds")
    return "ModTamric", "PowerMeasurements", dds.uri("PowerMeasurements"), dds.properties


@pytest.mark.parametrize("where", ["main", "worker"])
@pytest.mark.parametrize("how", ["exit", "interrupt"])
def test_a_polled_callback_ending_the_program_ends_the_poll_at_once(entities, where, how):
    module, type_name, uri, properties = entities
    outcome = run_with_entities(POLLED_CALLBACK_ENDING, module, type_name, uri, properties, "%s:%s" % (where, how),
                                "self")
    assert "ended by %s after 0.0 s, 0 more callbacks" % RAISED[how] in outcome.stdout, outcome
    # An unhandled KeyboardInterrupt ends Python by SIGINT.
    expected_status = {("main", "exit"): 3, ("main", "interrupt"): -2}.get((where, how), 0)
    assert outcome.status == expected_status, outcome
