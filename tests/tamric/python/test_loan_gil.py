"""Giving a DDS loan back waits for the reader's lock, which Fast DDS holds
while it runs a notifier that waits for the interpreter lock: the loan is
given back without the interpreter lock, whether it is closed, dropped, or
left by its last view after a deferred close, and other Python threads run
while it waits. Each case runs in a child interpreter, since the fault is a
deadlock of the whole process."""
import pytest

import tamric_support as ts
from child_python import run_script

TYPE = "AltMeasurements"

PREAMBLE = """
    import sys, threading, time
    import pyqamapi, ModTamric

    case, type_name, uri = sys.argv[1:4]
    cls = getattr(ModTamric.Tamric, type_name)
    properties = {"dds.wait_for_ack.timeout_ms": "0"}
    factory = pyqamapi.ZocFactory()
    sub = cls.staticGetSubscriber(factory, uri, pyqamapi.PsQoSList(), properties)

    def wait_for(condition, seconds=20):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            result = condition()
            if result:
                return result
            time.sleep(0.005)
        raise SystemExit("gave up waiting")

    class Ticker:
        def __init__(self):
            self.ticks, self.running = 0, True
            self.thread = threading.Thread(target=self.run)
            self.thread.start()

        def run(self):
            while self.running:
                self.ticks += 1
                time.sleep(0.001)

        def stop(self):
            self.running = False
            self.thread.join()
"""

# Samples come from a peer process, so that Fast DDS notifies on its own
# thread. Once armed, a notification sleeps there (the reader's lock held)
# while the main thread gives a loan back; when the sleep ends the notifier
# needs the interpreter lock to return.
ONE_GIVE_BACK = PREAMBLE + """
    armed, sleeping = threading.Event(), threading.Event()

    def notifier(s):
        if armed.is_set() and not sleeping.is_set():
            sleeping.set()
            time.sleep(1.0)

    handle = cls.staticSubscribeAsyncNotifier(sub, cls.staticGetDataEventFilter(), notifier)
    loan = wait_for(sub.loanedRead)
    if case == "last view dropped":
        view = loan.getData()
        loan.close()  # deferred while the view lives
    armed.set()
    assert sleeping.wait(20)
    ticker = Ticker()
    started = time.monotonic()
    if case == "close":
        loan.close()
    elif case == "loan dropped":
        del loan
    elif case == "last view dropped":
        del view
    took = time.monotonic() - started
    ticker.stop()
    print("given back after %.3f s, %d ticks" % (took, ticker.ticks), flush=True)
    handle.close()
    sub.close()
"""


@pytest.mark.parametrize("case", ["close", "loan dropped", "last view dropped"])
def test_a_loan_goes_back_while_a_notifier_waits_for_the_interpreter(dds, closing, case):
    uri = dds.uri(TYPE)
    closing(ts.publishing_peer(uri, TYPE))
    outcome = run_script(ONE_GIVE_BACK, timeout=30, args=[case, TYPE, uri])
    assert outcome.status == 0, (outcome.status, outcome.stdout, outcome.stderr)
    assert "given back after" in outcome.stdout, outcome.stderr
    # The give-back waited for the reader until the notifier's sleep ended,
    # and other Python threads ran meanwhile.
    ticks = int(outcome.stdout.split(" s, ")[1].split()[0])
    assert ticks > 50, outcome.stdout

