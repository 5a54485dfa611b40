"""A request that reaches a Python server while its interpreter ends is
answered with an error instead of entering Python (which ended the thread
with a forced unwind and aborted the process). The script runs in a child
interpreter, since the fault is an abort of the whole process."""
from child_python import finish, start_script

# A server whose command runs Python a while; the script ends after its third
# call while the client keeps calling, without unregistering anything. Its
# last exit handler (registered first: they run in reverse) waits while the
# client's next requests arrive at an interpreter that is ending.
SERVING = """
    import atexit, sys, time
    atexit.register(time.sleep, 1.0)
    import pyqamapi, ModQelif, ModVorel

    class Slow:
        calls = 0

        def Reset(self):
            Slow.calls += 1
            end = time.perf_counter() + 0.05
            while time.perf_counter() < end:
                pass
            return "reset"

    factory = pyqamapi.ZocFactory()
    server = factory.getServer("yrk://127.0.0.1:%s/" % sys.argv[1])
    ModVorel.Vorel.AltCmds.AltCmdsSyncService.registerService(server, "AltCmds", Slow())
    print("serving", flush=True)
    deadline = time.monotonic() + 20
    while Slow.calls < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    print("ending", flush=True)
"""


def test_a_request_to_a_python_server_of_an_ending_interpreter_is_answered_with_an_error(client_peer):
    script = start_script(SERVING, args=[client_peer.port])
    assert script.stdout.readline().strip() == "serving"
    peer = client_peer()
    peer.process.stdin.write("sync AltCmds Reset -\n" * 30)
    peer.process.stdin.flush()
    outcome = finish(script, timeout=40)
    peer.kill()
    assert "ending" in outcome.stdout, outcome.stderr
    assert "FATAL" not in outcome.stderr, outcome.stderr
    replies = [line.split() for line in peer.process.stdout.read().splitlines()]
    refusal = b"Python server unavailable: the interpreter is shutting down"
    assert [r[0] for r in replies[:3]] == ["OK"] * 3, replies
    assert any(r[0] == "ERR" and refusal in bytes.fromhex(r[2]) for r in replies[3:]), replies
