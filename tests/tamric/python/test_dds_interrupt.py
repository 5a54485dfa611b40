"""Ctrl-C interrupts a DDS publisher's close that waits for acknowledgments:
a reliable reader in another process stops answering, the script's main
thread closes its publisher, and gets KeyboardInterrupt at once instead of
after the acknowledgment wait; the publisher is closed all the same. The
script runs in a child interpreter, since the fault is a wait that ignores
the signal."""
import json
import os
import signal

import pytest

from child_python import finish, start_script
from interrupted_scripts import INTERRUPTIBLE, interrupt_at, interrupted_seconds

TYPE = "PowerMeasurements"

# A reliable reader that keeps every sample, from a profile file of the test.
READER_PROFILES = """<?xml version="1.0" encoding="UTF-8" ?>
<dds xmlns="http://www.eprosima.com">
  <profiles>
    <topic profile_name="reliable::topic"/>
    <data_reader profile_name="reliable::subscriber"/>
    <data_reader profile_name="reliable::datareader">
      <topic><historyQos><kind>KEEP_ALL</kind></historyQos></topic>
      <qos><reliability><kind>RELIABLE</kind></reliability></qos>
    </data_reader>
  </profiles>
</dds>
"""

# argv: properties (JSON), URI. Stops itself (SIGSTOP) once a sample came,
# so that it acknowledges nothing published after that.
STOPPING_READER = """
    import json, os, signal, sys
    import pyqamapi, ModQelif, ModTamric
    properties, uri = json.loads(sys.argv[1]), sys.argv[2]
    cls = ModTamric.Tamric.PowerMeasurements
    sub = cls.staticGetSubscriber(pyqamapi.ZocFactory(), uri, pyqamapi.PsQoSList(), properties)
    print("ready", flush=True)
    sub.readDataEvents(cls.staticGetDataEventFilter(), 1, 30.0)
    os.kill(os.getpid(), signal.SIGSTOP)
"""

# argv: properties (JSON), URI, the reader's process id. Publishes until the
# reader has stopped, once more (a sample nobody will acknowledge), closes.
CLOSE_WHILE_UNACKNOWLEDGED = INTERRUPTIBLE + """
    import json, sys, time
    import pyqamapi, ModQelif, ModTamric
    properties, uri, reader = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3]
    cls = ModTamric.Tamric.PowerMeasurements
    pub = cls.staticGetPublisher(pyqamapi.ZocFactory(), uri, pyqamapi.PsQoSList(), properties)
    data = pub.createDataEntity()

    def stopped():
        with open("/proc/%s/stat" % reader) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "T"

    end = time.monotonic() + 30
    while not stopped() and time.monotonic() < end:
        pub.publish(data, 1.0)
        time.sleep(0.05)
    pub.publish(data, 1.0)
    interruptible(pub.close)
    try:
        pub.publish(data, 1.0)
        print("published after close", flush=True)
    except pyqamapi.IllegalStateException as refused:
        print("refused: %s" % refused, flush=True)
    pub.close()
"""


@pytest.fixture
def reader_profiles(tmp_path):
    path = tmp_path / "reliable.xml"
    path.write_text(READER_PROFILES)
    return {"dds.qos.profile.library": "reliable", "dds.qos.profile.path": str(path),
            "dds.wait_for_ack.timeout_ms": "0"}


def test_ctrl_c_interrupts_a_close_waiting_for_acknowledgments(dds, reader_profiles):
    uri = dds.uri(TYPE)
    reader = start_script(STOPPING_READER, args=[json.dumps(reader_profiles), uri])
    try:
        assert reader.stdout.readline().strip() == "ready", reader.stderr.read()
        properties = {"dds.wait_for_ack.timeout_ms": "30000"}
        process = start_script(CLOSE_WHILE_UNACKNOWLEDGED, args=[json.dumps(properties), uri, reader.pid])
        # Past this the reader's lease would run out and end the wait anyway.
        outcome = interrupt_at(process, timeout=15)
    finally:
        reader.kill()
        os.kill(reader.pid, signal.SIGCONT)
        finish(reader, timeout=10)
    assert interrupted_seconds(outcome) < 5.0, outcome.stdout
    assert "refused: Entity closed" in outcome.stdout, outcome.stdout
    assert outcome.status == 0, outcome.stderr
