"""Making a middleware entity for Python (publisher, subscriber, client) runs
without the interpreter lock; a thread doing so when the script ends would
go on into the destruction of the process's static objects, which that work
uses. So the end waits for a making under way, and refuses the ones asked
for after it began. The recording core of the fake scheme holds the making
until the end has begun; each script runs in a child interpreter."""
import pytest

from child_python import run_script

# argv: what the held thread makes. Exit hooks run in the reverse order of
# their registration: the one registered last tells a daemon thread that the
# end began, which a moment later asks for one more of the same and then
# releases the fake; the one registered before the modules runs after their
# hook, which must have waited for that release.
HELD_AT_THE_END = """
    import atexit, sys, threading, time
    released = threading.Event()
    atexit.register(lambda: print("released before the modules' end was over:", released.is_set(), flush=True))
    import pyqamapi, ModQelif, qamfake
    from ModVorel import Vorel
    what = sys.argv[1]
    factory = pyqamapi.ZocFactory()
    fake = qamfake.instance()
    fake.reset()

    def make():
        if what == "client":
            commands = Vorel.AltCmds.AltCmdsSync
            return commands.staticGetClient(factory, "fake://host:1/AltCmds", pyqamapi.RrQoSList(), {})
        making = {"subscriber": Vorel.AltAz.staticGetSubscriber, "publisher": Vorel.AltAz.staticGetPublisher,
                  "most-recent subscriber": Vorel.AltAz.staticGetMrvSubscriber}[what]
        return making(factory, "fake://host:1/AltAz", pyqamapi.PsQoSList(), {})

    ending = threading.Event()

    def ask_again_then_release():
        ending.wait()
        time.sleep(0.3)
        try:
            make()
            print("made again", flush=True)
        except pyqamapi.IllegalStateException as e:
            print("refused:", e, flush=True)
        released.set()
        fake.release()

    fake.block()
    threading.Thread(target=make, daemon=True).start()
    assert fake.waitEntered(1, 10.0)
    threading.Thread(target=ask_again_then_release, daemon=True).start()
    atexit.register(ending.set)
    print("ending", flush=True)
"""


@pytest.mark.parametrize("what", ["subscriber", "publisher", "most-recent subscriber", "client"])
def test_the_end_waits_for_a_making_under_way_and_refuses_later_ones(what):
    outcome = run_script(HELD_AT_THE_END, timeout=30, args=[what])
    assert "released before the modules' end was over: True" in outcome.stdout, outcome
    assert "refused: The interpreter is ending" in outcome.stdout, outcome
    assert outcome.status == 0, outcome
