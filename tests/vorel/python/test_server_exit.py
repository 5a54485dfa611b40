"""A Python server whose script ends while a client keeps calling: requests
that reach it while its interpreter ends are answered with an error instead
of entering Python (which ended the thread with a forced unwind and aborted
the process), and the server is closed before the process's static objects
go (its thread handled requests meanwhile: a crash in some rounds), whether
or not the script still holds the server object. The script runs in a child
interpreter, since the faults end the whole process."""
import os
import threading

import pytest

from child_python import finish, start_script
from qam_pytest import UNDER_SANITIZER, free_port

# A server whose command runs Python a while; the script ends after its third
# call while the client keeps calling, without unregistering anything, by
# falling off its end or by sys.exit(0). It keeps the server object in a
# global, hands it straight to registerService, or holds it in a local of a
# function that has returned; or keeps it, while a daemon thread keeps
# registering more services with it (refused once the end has begun).
SERVING = """
    import os, sys, time
    import pyqamapi, ModQelif, ModVorel

    class Slow:
        calls = 0

        def Reset(self):
            Slow.calls += 1
            end = time.perf_counter() + 0.05
            while time.perf_counter() < end:
                pass
            return "reset"

    # The implementation of AltCmds: the script's end lets go of it, so it
    # is freed with what it reaches (its class's module, the script's
    # globals), before the process's static objects go.
    class Served(Slow):
        def __del__(self, write=os.write):
            write(1, b"implementation freed\\n")

    factory = pyqamapi.ZocFactory()
    uri = "yrk://127.0.0.1:%s/" % sys.argv[1]
    service = ModVorel.Vorel.AltCmds.AltCmdsSyncService
    if sys.argv[3] in ("kept", "daemon"):
        server = factory.getServer(uri)
        service.registerService(server, "AltCmds", Served())
        if sys.argv[3] == "daemon":
            import itertools, threading

            def register():
                for n in itertools.count():
                    try:
                        service.registerService(server, "More%d" % n, Slow())
                    except pyqamapi.IllegalStateException:
                        pass
                    time.sleep(0.001)

            threading.Thread(target=register, daemon=True).start()
    elif sys.argv[3] == "inline":
        service.registerService(factory.getServer(uri), "AltCmds", Served())
    else:
        def serve():
            local = factory.getServer(uri)
            service.registerService(local, "AltCmds", Served())
        serve()
    print("serving", flush=True)
    deadline = time.monotonic() + 20
    while Slow.calls < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    print("ending", flush=True)
    if sys.argv[2] == "exit":
        sys.exit(0)
"""


def keep_calling(peer, script):
    """Has the peer call Reset again and again until the script has ended,
    reading its replies as they come; the list of replies (split lines)."""
    replies = []

    def feed():  # unbuffered: nothing is left to flush into an ended peer
        try:
            while script.poll() is None:
                os.write(peer.process.stdin.fileno(), b"sync AltCmds Reset -\n" * 10)
        except OSError:  # the peer was ended
            pass

    def collect():
        for line in peer.process.stdout:
            replies.append(line.split())

    for work in (feed, collect):
        threading.Thread(target=work, daemon=True).start()
    return replies


# The crash came in some rounds only.
@pytest.mark.parametrize("held", ["kept", "inline", "local", "daemon"])
@pytest.mark.parametrize("round", range(6))
def test_a_request_to_a_python_server_of_an_ending_interpreter_is_answered_with_an_error(client_peer, round, held):
    script = start_script(SERVING, args=[client_peer.port, ["end", "exit"][round % 2], held])
    assert script.stdout.readline().strip() == "serving"
    peer = client_peer()
    replies = keep_calling(peer, script)
    outcome = finish(script, timeout=40)
    peer.kill()
    assert "ending" in outcome.stdout, outcome.stderr
    assert "FATAL" not in outcome.stderr, outcome.stderr
    assert outcome.status == 0, outcome.stderr
    assert "implementation freed" in outcome.stdout, outcome
    refusal = b"Python server unavailable: the interpreter is shutting down"
    # The server answers one request at a time: the first two replies were
    # sent before the third call began (whose reply the close at the end may
    # drop). Later requests meet a server that refuses to enter Python, or a
    # closed one (the client's own errors).
    assert [r[0] for r in replies[:2]] == ["OK"] * 2, replies
    remote = [r for r in replies[2:] if r[:2] == ["ERR", "UnhandledRemoteException"]]
    assert all(refusal in bytes.fromhex(r[2]) for r in remote), replies


# The core serves one server per address: asking again and again for it must
# not keep one more object per call (about 80 bytes each, 8 MB over the loop
# below).
ASKING_AGAIN = """
    import sys
    import pyqamapi, ModQelif, ModVorel

    def resident_kib():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))

    factory = pyqamapi.ZocFactory()
    uri = "yrk://127.0.0.1:%s/" % sys.argv[1]
    for _ in range(20000):
        factory.getServer(uri)
    before = resident_kib()
    for _ in range(100000):
        factory.getServer(uri)
    print("grew", resident_kib() - before, flush=True)
"""


# A sanitizer's allocator keeps freed memory in quarantine, so there the
# process's size says nothing of what is kept.
@pytest.mark.skipif(UNDER_SANITIZER, reason="memory size under a sanitizer's allocator")
def test_asking_for_the_same_server_again_and_again_keeps_memory_bounded():
    outcome = finish(start_script(ASKING_AGAIN, args=[free_port()]), timeout=60)
    assert outcome.status == 0, outcome
    grown = int(outcome.stdout.split()[1])
    assert grown < 3000, outcome


# A server with a Python service is kept for the end until it is closed:
# asking for a server, registering a service with it and closing it again
# and again keeps none of them (each would keep a descriptor of its own).
CLOSING_AGAIN = """
    import os, sys
    import pyqamapi, ModQelif, ModVorel

    class Impl:
        def Reset(self):
            return "reset"

    factory = pyqamapi.ZocFactory()
    uri = "yrk://127.0.0.1:%s/" % sys.argv[1]

    def serve_and_close():
        server = factory.getServer(uri)
        ModVorel.Vorel.AltCmds.AltCmdsSyncService.registerService(server, "AltCmds", Impl())
        server.close()

    for _ in range(20):
        serve_and_close()
    before = len(os.listdir("/proc/self/fd"))
    for _ in range(200):
        serve_and_close()
    print("grew", len(os.listdir("/proc/self/fd")) - before, flush=True)
"""


def test_a_closed_server_is_not_kept_for_the_end():
    outcome = finish(start_script(CLOSING_AGAIN, args=[free_port()]), timeout=60)
    assert outcome.status == 0, outcome
    assert int(outcome.stdout.split()[1]) < 20, outcome
