"""A script that bridges YRK and DDS ends: a callback of one module that
calls into the other is a call into Python under way for the whole process,
so the end waits for it and lets it come back from the other module (each
module had an exit gate of its own: the gate of the module imported last
parked the callback when its call into that module came back, while the
other module's waited for that callback, forever). Each script runs in a
child interpreter under a time limit, since the fault is a hang of the whole
process."""
import uuid

import pytest

from child_python import run_script
from qam_pytest import free_port

# argv: direction, YRK URI, DDS URI, and a topic of each side that nobody
# publishes to. The module the callback calls into is imported last; a daemon
# thread feeds the other side, so callbacks keep coming while the script
# ends. The tenth callback, after its relay, waits in the other module for a
# sample of the quiet topic (3 s at most), and the script ends once it is on
# its way there: the end begins while that call is under way.
BRIDGE = """
    import sys, threading, time
    import pyqamapi, ModQelif
    direction, yrk_uri, dds_uri, quiet_yrk_uri, quiet_dds_uri = sys.argv[1:6]
    if direction == "yrk-to-dds":
        import ModVorel, ModTamric
    else:
        import ModTamric, ModVorel
    factory = pyqamapi.ZocFactory()
    no_qos = pyqamapi.PsQoSList()
    alt = ModVorel.Vorel.AltAz
    power = ModTamric.Tamric.PowerMeasurements
    dds_properties = {"dds.wait_for_ack.timeout_ms": "0"}
    yrk = (alt.staticGetPublisher(factory, yrk_uri, no_qos, {}), alt.staticGetSubscriber(factory, yrk_uri, no_qos, {}))
    dds = (power.staticGetPublisher(factory, dds_uri, no_qos, dds_properties),
           power.staticGetSubscriber(factory, dds_uri, no_qos, dds_properties))
    if direction == "yrk-to-dds":
        (source, sub), target, cls = yrk, dds[0], alt
        quiet_cls, quiet = power, power.staticGetSubscriber(factory, quiet_dds_uri, no_qos, dds_properties)
    else:
        (source, sub), target, cls = dds, yrk[0], power
        quiet_cls, quiet = alt, alt.staticGetSubscriber(factory, quiet_yrk_uri, no_qos, {})
    fed, relayed = source.createDataEntity(), target.createDataEntity()
    for sample in (fed, relayed):
        for setter in ("setAlt", "setAz"):  # required by YRK's AltAz
            if hasattr(sample, setter):
                getattr(sample, setter)(1.0)
    relays = []
    waiting = threading.Event()

    def relay(s, event):
        target.publish(relayed, 1.0)
        relays.append(1)
        if len(relays) == 10:
            waiting.set()
            quiet.readDataEvents(quiet_cls.staticGetDataEventFilter(), 1, 3.0)
            print("relay back", flush=True)

    handle = cls.staticSubscribeAsync(sub, cls.staticGetDataEventFilter(), relay)

    def feed():
        while True:
            source.publish(fed, 1.0)
            time.sleep(0.002)

    threading.Thread(target=feed, daemon=True).start()
    print("ending", waiting.wait(20), flush=True)
"""


@pytest.mark.parametrize("direction", ["yrk-to-dds", "dds-to-yrk"])
@pytest.mark.parametrize("round", range(3))
def test_a_script_relaying_between_the_modules_ends(dds, direction, round):
    def yrk_uri(name):
        return f"yrk://127.0.0.1:{free_port()}/{name}/{uuid.uuid4().hex[:12]}"

    outcome = run_script(BRIDGE, timeout=30, args=[direction, yrk_uri("bridge"), dds.uri("PowerMeasurements"),
                                                   yrk_uri("quiet"), dds.uri("PowerMeasurements")])
    assert "ending True" in outcome.stdout, outcome
    assert outcome.status == 0, outcome
    assert "relay back" in outcome.stdout, outcome
