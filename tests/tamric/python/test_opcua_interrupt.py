"""Ctrl-C interrupts an OPC UA publish that waits for its response: the
script's main thread publishes to a server that has stopped answering, and
gets KeyboardInterrupt at once instead of after the publish's timeout. The
script runs in a child interpreter, since the fault is a wait that ignores
the signal."""
import json
import os
import re
import signal
import time

from child_python import finish, start_script
import tamric_support as ts

TYPE = "PowerMeasurements"

# argv: properties (JSON), URI, the server's process id. The server is
# stopped after a first publish has connected the client.
PUBLISH_TO_A_STOPPED_SERVER = """
    import json, os, signal, sys, time
    import pyqamapi, ModQelif, ModTamric
    properties, uri, server = json.loads(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    cls = ModTamric.Tamric.PowerMeasurements
    pub = cls.staticGetPublisher(pyqamapi.ZocFactory(), uri, pyqamapi.PsQoSList(), properties)
    data = pub.createDataEntity()
    pub.publish(data, 10.0)
    os.kill(server, signal.SIGSTOP)
    start = time.monotonic()
    print("waiting", flush=True)
    try:
        pub.publish(data, 30.0)
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("interrupted after %.1f s" % (time.monotonic() - start), flush=True)
"""


def test_ctrl_c_interrupts_a_publish_waiting_for_its_response(opcua):
    server = opcua.server.process.pid
    process = start_script(PUBLISH_TO_A_STOPPED_SERVER, args=[json.dumps(opcua.properties), opcua.uri(TYPE), server])
    try:
        line = process.stdout.readline()
        if line.strip() == "waiting":
            time.sleep(0.3)
            os.kill(process.pid, signal.SIGINT)
        outcome = finish(process, timeout=20)
    finally:
        os.kill(server, signal.SIGCONT)
    seconds = re.search(r"interrupted after ([0-9.]+) s", outcome.stdout)
    assert seconds, (outcome.status, line, outcome.stdout, outcome.stderr)
    assert float(seconds.group(1)) < 5.0, outcome.stdout
    assert outcome.status == 0, outcome.stderr
