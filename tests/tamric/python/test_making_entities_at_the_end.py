"""A daemon thread that keeps making middleware entities while the script
ends: making one (without the interpreter lock) is a call the end waits for,
and none starts once the end has begun, so no thread is left inside a
factory while the process's static objects are destroyed (it went on into
them: an abort or a crash in some rounds). Each script runs in a child
interpreter, since the fault ends the whole process."""
import pytest

from child_python import run_script
from qam_pytest import free_port

# argv: what the daemon makes, the YRK server's address, a DDS URI. It keeps
# every entity (closing one is not what this is about) and ignores the
# refusals that come once the end has begun; the script ends once it has
# made some.
MAKING = """
    import sys, threading, time
    import pyqamapi, ModQelif, ModVorel, ModTamric
    from qam_pytest import free_port
    what, address, dds_uri = sys.argv[1:4]
    factory = pyqamapi.ZocFactory()
    no_qos = pyqamapi.PsQoSList()
    alt, power = ModVorel.Vorel.AltAz, ModTamric.Tamric.PowerMeasurements
    yrk_uri = "yrk://127.0.0.1:%d/made/AltAz" % free_port()
    dds_properties = {"dds.wait_for_ack.timeout_ms": "0"}
    server = factory.getServer("yrk://%s/" % address)

    class Service:
        def Reset(self):
            return "reset"

    def make(n):
        if what == "yrk subscriber":
            return alt.staticGetSubscriber(factory, yrk_uri, no_qos, {})
        if what == "yrk publisher":  # each binds an address of its own
            return alt.staticGetPublisher(factory, "yrk://127.0.0.1:%d/made/AltAz" % free_port(), no_qos, {})
        if what == "yrk most-recent subscriber":
            return alt.staticGetMrvSubscriber(factory, yrk_uri, no_qos, {})
        if what == "client":
            return ModVorel.Vorel.AltCmds.AltCmdsSync.staticGetClient(
                factory, pyqamapi.Uri("yrk://%s/AltCmds" % address), pyqamapi.RrQoSList(), {})
        if what == "service":
            return ModVorel.Vorel.AltCmds.AltCmdsSyncService.registerService(server, "AltCmds%d" % n, Service())
        if what == "dds subscriber":
            return power.staticGetSubscriber(factory, dds_uri, no_qos, dds_properties)
        if what == "dds publisher":
            return power.staticGetPublisher(factory, dds_uri, no_qos, dds_properties)
        return power.staticGetMrvSubscriber(factory, dds_uri, no_qos, dds_properties)

    made = []

    def keep_making():
        n = 0
        while True:
            n += 1
            try:
                made.append(make(n))
            except pyqamapi.IllegalStateException:
                pass

    threading.Thread(target=keep_making, daemon=True).start()
    deadline = time.monotonic() + 20
    while len(made) < 10 and time.monotonic() < deadline:
        time.sleep(0.01)
    print("ending", len(made) >= 10, flush=True)
"""

MADE = ["yrk subscriber", "yrk publisher", "yrk most-recent subscriber", "client", "service", "dds subscriber",
        "dds publisher", "dds most-recent subscriber"]


# The crash came in some rounds only.
@pytest.mark.parametrize("what", MADE)
@pytest.mark.parametrize("round", range(3))
def test_a_script_ends_while_a_thread_makes_entities(dds, what, round):
    outcome = run_script(MAKING, timeout=40,
                         args=[what, "127.0.0.1:%d" % free_port(), dds.uri("PowerMeasurements")])
    assert "ending True" in outcome.stdout, outcome
    assert outcome.status == 0, outcome
