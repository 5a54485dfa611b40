"""ModVorel and ModTamric ask of pyqamapi only its classes: the exit gate,
the one exit hook and the fork watch are their own, made by whichever of
them is imported first and found there by the other. The script runs with a
pyqamapi that has nothing else (an attribute the modules once took from it is
removed before they are imported), in both import orders, and ends while a
command and a DDS listener run: the server registered through ModVorel is
closed by the hook, whichever module made it, and a forked child is refused
by the fork watch. It runs in a child interpreter, since a failed import or
a crash at the end ends the whole process."""
import pytest

from child_python import run_script
from qam_pytest import free_port

# argv: the modules in import order, the YRK port, the DDS URI. An exit hook
# registered before the modules runs after theirs: by then the server must be
# closed (the client loses it, or its call times out) rather than answer that
# the interpreter ends.
ENDING_WITH_BOTH_MODULES = """
    import atexit, os, sys, threading, time
    import pyqamapi, ModQelif
    if hasattr(pyqamapi, "_exit_gate"):
        del pyqamapi._exit_gate
    order, port, dds_uri = sys.argv[1].split(","), int(sys.argv[2]), sys.argv[3]

    def after_the_modules_hook():
        try:
            print("after the end:", probe.Reset(), flush=True)
        except Exception as e:
            print("after the end:", type(e).__name__, e, flush=True)

    atexit.register(after_the_modules_hook)
    for name in order:
        __import__(name)
    import ModTamric, ModVorel
    factory = pyqamapi.ZocFactory()

    class Slow:
        def Reset(self):
            time.sleep(0.05)
            return "reset"

    server = factory.getServer("yrk://127.0.0.1:%d/" % port)
    ModVorel.Vorel.AltCmds.AltCmdsSyncService.registerService(server, "AltCmds", Slow())
    del server
    service = pyqamapi.Uri("yrk://127.0.0.1:%d/AltCmds" % port)
    commands = ModVorel.Vorel.AltCmds.AltCmdsSync
    caller = commands.staticGetClient(factory, service, pyqamapi.RrQoSList(), {})
    probe = commands.staticGetClient(factory, service, pyqamapi.RrQoSList([pyqamapi.ReplyTime(1.0)]), {})
    print("answered", probe.Reset(), flush=True)

    power = ModTamric.Tamric.PowerMeasurements
    properties = {"dds.wait_for_ack.timeout_ms": "0"}
    pub = power.staticGetPublisher(factory, dds_uri, pyqamapi.PsQoSList(), properties)
    sub = power.staticGetSubscriber(factory, dds_uri, pyqamapi.PsQoSList(), properties)
    heard = threading.Event()

    def listener(s, event):
        heard.set()
        time.sleep(0.01)

    handle = power.staticSubscribeAsync(sub, power.staticGetDataEventFilter(), listener)
    sample = pub.createDataEntity()

    def keep_busy():  # until the end refuses the calls
        try:
            while True:
                pub.publish(sample, 1.0)
                caller.Reset()
        except pyqamapi.QamException:
            pass

    threading.Thread(target=keep_busy, daemon=True).start()
    heard.wait(20)
    child = os.fork()
    if child == 0:
        try:
            power.staticGetSubscriber(factory, dds_uri, pyqamapi.PsQoSList(), properties)
            print("child: made a subscriber", flush=True)
        except pyqamapi.IllegalStateException as e:
            print("child: refused,", "forked" in str(e), flush=True)
        os._exit(0)
    os.waitpid(child, 0)
    print("ending", heard.is_set(), flush=True)
"""


@pytest.mark.parametrize("order", ["ModVorel,ModTamric", "ModTamric,ModVorel"])
@pytest.mark.parametrize("round", range(2))
def test_the_modules_make_their_own_exit_gate(dds, order, round):
    outcome = run_script(ENDING_WITH_BOTH_MODULES, timeout=40,
                         args=[order, free_port(), dds.uri("PowerMeasurements")])
    assert "answered reset" in outcome.stdout, outcome
    assert "child: refused, True" in outcome.stdout, outcome
    assert "ending True" in outcome.stdout, outcome
    after = [line for line in outcome.stdout.splitlines() if line.startswith("after the end:")]
    assert after and "Unhandled" not in after[0] and "reset" not in after[0], outcome
    assert outcome.status == 0, outcome
