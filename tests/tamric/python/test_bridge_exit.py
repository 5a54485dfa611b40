"""A script that bridges YRK and DDS ends: a callback of one module that
publishes through the other is a call into Python under way for the whole
process, so the end waits for it and lets it come back from the other
module's publish (each module had an exit gate of its own: the gate of the
module imported last parked the callback inside its publish while the other
module's waited for that callback, forever). Each script runs in a child
interpreter under a time limit, since the fault is a hang of the whole
process."""
import uuid

import pytest

from child_python import run_script
from qam_pytest import free_port

# argv: direction, YRK URI, DDS URI. The module whose publisher the callback
# calls is imported last; a daemon thread feeds the other side, so callbacks
# keep coming while the script ends.
BRIDGE = """
    import sys, threading, time
    import pyqamapi, ModQelif
    direction, yrk_uri, dds_uri = sys.argv[1:4]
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
        (source, sub), (target, _), cls = yrk, dds, alt
    else:
        (source, sub), (target, _), cls = dds, yrk, power
    fed, relayed = source.createDataEntity(), target.createDataEntity()
    for sample in (fed, relayed):
        for setter in ("setAlt", "setAz"):  # required by YRK's AltAz
            if hasattr(sample, setter):
                getattr(sample, setter)(1.0)
    count = []

    def relay(s, event):  # mostly inside the other module's publish
        for n in range(200):
            target.publish(relayed, 1.0)
        count.append(1)

    handle = cls.staticSubscribeAsync(sub, cls.staticGetDataEventFilter(), relay)

    def feed():
        while True:
            source.publish(fed, 1.0)
            time.sleep(0.002)

    threading.Thread(target=feed, daemon=True).start()
    deadline = time.monotonic() + 20
    while len(count) < 20 and time.monotonic() < deadline:
        time.sleep(0.01)
    print("ending", len(count) >= 20, flush=True)
"""


# The callback was inside the other module's publish at the end in most
# rounds.
@pytest.mark.parametrize("direction", ["yrk-to-dds", "dds-to-yrk"])
@pytest.mark.parametrize("round", range(3))
def test_a_script_relaying_between_the_modules_ends(dds, direction, round):
    yrk_uri = f"yrk://127.0.0.1:{free_port()}/bridge/{uuid.uuid4().hex[:12]}"
    outcome = run_script(BRIDGE, timeout=30, args=[direction, yrk_uri, dds.uri("PowerMeasurements")])
    assert "ending True" in outcome.stdout, outcome
    assert outcome.status == 0, outcome
