"""A DDS publisher closed by the main thread while eight Python threads
publish on it: the close waits for the writes under way and every later
publish raises "Entity closed". The fault killed the interpreter, so each
round runs in a child interpreter whose exit status tells."""
import os

import pytest

from child_python import run_script

# Well inside the time limit of the calling test, so that a hang is reported
# as this round's failure.
TIMEOUT = float(os.environ.get("QAM_PYTEST_TIMEOUT", "60")) * 0.15

SCRIPT = """
import sys, threading
import pyqamapi, ModTamric
cls = ModTamric.Tamric.AltMeasurements
factory = pyqamapi.ZocFactory()
uri = sys.argv[1]
pub = cls.staticGetPublisher(factory, uri, pyqamapi.PsQoSList(), {"dds.wait_for_ack.timeout_ms": "0"})
THREADS = 8
wrote = threading.Barrier(THREADS + 1)
endings = []
lock = threading.Lock()

def publish_until_refused():
    sample = pub.createDataEntity()
    first = True
    while True:
        try:
            pub.publish(sample, 1.0)
        except Exception as e:
            with lock:
                endings.append((first, str(e)))
            if first:
                wrote.abort()
            return
        if first:
            first = False
            wrote.wait()

threads = [threading.Thread(target=publish_until_refused) for _ in range(THREADS)]
for t in threads:
    t.start()
wrote.wait()
pub.close()
for t in threads:
    t.join()
print(sorted(set((first, text) for first, text in endings)), len(endings), flush=True)
"""


@pytest.mark.parametrize("round", range(5))
def test_closing_while_threads_publish_refuses_the_later_publishes(dds, round):
    uri = dds.uri("AltMeasurements")
    outcome = run_script(SCRIPT, timeout=TIMEOUT, args=[uri])
    assert outcome.status == 0, outcome
    assert outcome.stdout.splitlines() == ["[(False, 'Entity closed Uri: %s')] 8" % uri], outcome
