"""A server that has stopped answering (its process stopped) holds up no
script: Ctrl-C interrupts a publish that waits for its response at once
instead of after the publish's timeout, and a script with a monitoring
subscriber ends, closing it or not, within the client's own goodbye to the
server instead of waiting for the deletion of every monitored item. The
scripts run in child interpreters, since the faults are waits that ignore
the signal or hold up the process's end."""
import json
import os
import signal
import time

import pytest

from child_python import finish, start_script
from interrupted_scripts import INTERRUPTIBLE, interrupt_at, interrupted_seconds

TYPE = "PowerMeasurements"

# Stops the server's process and returns once the stop took hold: until then
# the server may still answer.
STOP_SERVER = """
    import os, signal, time

    def stop(pid):
        os.kill(pid, signal.SIGSTOP)
        while open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[0] not in ("T", "t"):
            time.sleep(0.001)
"""

# argv: properties (JSON), URI, the server's process id. The server is
# stopped after a first publish has connected the client.
PUBLISH_TO_A_STOPPED_SERVER = INTERRUPTIBLE + STOP_SERVER + """
    import json, os, signal, sys, time
    import pyqamapi, ModQelif, ModTamric
    properties, uri, server = json.loads(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    cls = ModTamric.Tamric.PowerMeasurements
    pub = cls.staticGetPublisher(pyqamapi.ZocFactory(), uri, pyqamapi.PsQoSList(), properties)
    data = pub.createDataEntity()
    pub.publish(data, 10.0)
    stop(server)
    interruptible(lambda: pub.publish(data, 30.0))
"""


def test_ctrl_c_interrupts_a_publish_waiting_for_its_response(opcua):
    server = opcua.server.process.pid
    process = start_script(PUBLISH_TO_A_STOPPED_SERVER, args=[json.dumps(opcua.properties), opcua.uri(TYPE), server])
    try:
        outcome = interrupt_at(process, timeout=20)
    finally:
        os.kill(server, signal.SIGCONT)
    assert interrupted_seconds(outcome) < 5.0, outcome.stdout
    assert outcome.status == 0, outcome.stderr


# argv: properties (JSON), URI, the server's process id, "close" or "end".
# The subscriber monitors the type's nodes; the server is stopped once they
# are monitored, then the script closes the subscriber or just ends.
END_WITH_A_MONITORING_SUBSCRIBER = STOP_SERVER + """
    import json, os, signal, sys
    import pyqamapi, ModQelif, ModTamric
    properties, uri, server, how = json.loads(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
    cls = getattr(ModTamric.Tamric, sys.argv[5])
    sub = cls.staticGetSubscriber(pyqamapi.ZocFactory(), uri, pyqamapi.PsQoSList(), properties)
    stop(server)
    print("ending", flush=True)
    if how == "close":
        sub.close()
"""

# The client's own goodbye to a server waits 5 s at most; the rest is the
# interpreter's start and end.
END_LIMIT = 9.0


@pytest.mark.parametrize("type_name", ["PowerMeasurements", "AltMeasurements"])
@pytest.mark.parametrize("how", ["close", "end"])
def test_a_stopped_server_holds_up_a_monitoring_scripts_end_no_longer_than_the_goodbye(opcua, type_name, how):
    server = opcua.server.process.pid
    process = start_script(END_WITH_A_MONITORING_SUBSCRIBER,
                           args=[json.dumps(opcua.properties), opcua.uri(type_name), server, how, type_name])
    try:
        line = process.stdout.readline()
        start = time.monotonic()
        outcome = finish(process, timeout=30)
        took = time.monotonic() - start
    finally:
        os.kill(server, signal.SIGCONT)
    assert line.strip() == "ending", (line, outcome)
    assert outcome.status == 0, outcome
    assert took < END_LIMIT, "the script took %.1f s to end" % took
