"""The start every DDS callback script of these tests shares, run in a child
interpreter: one measurement type, its factory and settings, and helpers that
make a subscriber or a publisher on a topic of the test's base URI and publish
a numbered sample; and run(), which runs such a script and checks its end."""
import os

from child_python import run_script

# Well inside the time limit of the calling test, so that a hang is reported
# as the case's failure.
TIMEOUT = float(os.environ.get("QAM_PYTEST_TIMEOUT", "60")) * 0.6

PRELUDE = """
import os, sys, threading
import pyqamapi, ModTamric
cls = ModTamric.Tamric.AltMeasurements
factory = pyqamapi.ZocFactory()
props = {"dds.wait_for_ack.timeout_ms": "0"}
every = cls.staticGetDataEventFilter()
base = sys.argv[1]

def subscriber(suffix):
    return cls.staticGetSubscriber(factory, base + suffix, pyqamapi.PsQoSList(), props)

def publisher(suffix):
    return cls.staticGetPublisher(factory, base + suffix, pyqamapi.PsQoSList(), props)

def publish(pub, n):
    sample = pub.createDataEntity()
    sample.setHQT_Interface_altAxis_status_status(n)
    pub.publish(sample, 1.0)
"""


def run(script, *args):
    """The lines the script printed before its last, "done", once it ended
    with status 0 within TIMEOUT."""
    outcome = run_script(script, timeout=TIMEOUT, args=args)
    assert outcome.status == 0, outcome
    lines = outcome.stdout.splitlines()
    assert lines and lines[-1] == "done", outcome
    return lines[:-1]
