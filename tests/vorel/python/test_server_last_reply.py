"""The last reply of a Python server whose script ends right after it: a
shutdown command that answers with a large final report wakes the main
thread, whose script then ends (by falling off its end or by sys.exit). The
caller, another process, must get the whole report: the server is closed at
the end, and a closing server hands the replies it has sent over first. The
server runs in a child interpreter; the loss came in some rounds only."""
import pytest

from child_python import finish, start_script

REPORT_BYTES = 4 << 20

ENDING = """
    import sys, threading
    import pyqamapi, ModQelif, ModVorel

    asked = threading.Event()

    class Shutdown:
        def Disable(self):
            asked.set()
            return "r" * int(sys.argv[3])

    server = pyqamapi.ZocFactory().getServer("yrk://127.0.0.1:%s/" % sys.argv[1])
    ModVorel.Vorel.AltCmds.AltCmdsSyncService.registerService(server, "AltCmds", Shutdown())
    print("serving", flush=True)
    asked.wait(30)
    if sys.argv[2] == "exit":
        sys.exit(0)
"""


@pytest.mark.parametrize("ending", ["end of script", "exit"])
@pytest.mark.parametrize("round", range(8))
def test_the_large_reply_of_the_call_that_ends_the_script_reaches_its_caller(client_peer, ending, round):
    script = start_script(ENDING, args=[client_peer.port, "exit" if ending == "exit" else "end", REPORT_BYTES])
    assert script.stdout.readline().strip() == "serving"
    peer = client_peer()
    reply = peer.call("sync", "AltCmds", "Disable")
    outcome = finish(script, timeout=40)
    peer.stop()
    assert outcome.status == 0, outcome
    assert reply[0] == "OK", reply[:2]
    assert reply[1] == b"r" * REPORT_BYTES
