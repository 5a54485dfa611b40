"""Ctrl-C interrupts an OPC UA publish that waits for its response: the
script's main thread publishes to a server that has stopped answering, and
gets KeyboardInterrupt at once instead of after the publish's timeout. The
script runs in a child interpreter, since the fault is a wait that ignores
the signal."""
import json
import os
import signal

from child_python import start_script
from interrupted_scripts import INTERRUPTIBLE, interrupt_at, interrupted_seconds

TYPE = "PowerMeasurements"

# argv: properties (JSON), URI, the server's process id. The server is
# stopped after a first publish has connected the client.
PUBLISH_TO_A_STOPPED_SERVER = INTERRUPTIBLE + """
    import json, os, signal, sys, time
    import pyqamapi, ModQelif, ModTamric
    properties, uri, server = json.loads(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    cls = ModTamric.Tamric.PowerMeasurements
    pub = cls.staticGetPublisher(pyqamapi.ZocFactory(), uri, pyqamapi.PsQoSList(), properties)
    data = pub.createDataEntity()
    pub.publish(data, 10.0)
    os.kill(server, signal.SIGSTOP)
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
