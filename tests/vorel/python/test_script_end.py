"""A Python program over YRK ends as its author expects: with status 0 when
its script ends while threads wait in the middleware or a callback still
runs, and at once with KeyboardInterrupt when Ctrl-C arrives while the main
thread waits in the middleware. Each script runs in a child interpreter,
since the faults are an abort of the whole process or a wait that ignores
the signal."""
import re
import signal
import uuid

import pytest

from callback_scripts import run_with_entities
from child_python import finish, run_script, start_script
from ending_scripts import LONG_LISTENER_AT_THE_END, READER_THREAD_AT_THE_END, WAIT_INTERRUPTED, run_interrupted
from interrupted_scripts import interrupted_seconds
from qam_pytest import free_port


def topic():
    return f"yrk://127.0.0.1:{free_port()}/ending/{uuid.uuid4().hex[:12]}"


# The reader comes back while the interpreter ends in some rounds only.
@pytest.mark.parametrize("round", range(8))
def test_a_script_ending_while_a_thread_reads_exits_cleanly(round):
    outcome = run_with_entities(READER_THREAD_AT_THE_END, "ModVorel", "AltAz", topic(), {}, "-", "self")
    assert "ending True" in outcome.stdout, outcome.stderr
    assert outcome.status == 0, outcome.stderr


# logging, imported before the modules, flushes and closes its handlers in an
# exit hook that runs after theirs. A daemon thread logs through a handler
# that publishes, so at the end it is inside the publish holding the
# handler's lock; parked there by the modules' exit hook, it kept logging's
# from ever taking that lock.
LOGGING_THROUGH_A_PUBLISHER = """
    import logging, sys, threading, time
    import pyqamapi, ModQelif, ModVorel
    alt = ModVorel.Vorel.AltAz
    pub = alt.staticGetPublisher(pyqamapi.ZocFactory(), sys.argv[1], pyqamapi.PsQoSList(), {})
    data = pub.createDataEntity()
    data.setAlt(1.0)
    data.setAz(1.0)

    class Publishing(logging.Handler):
        def emit(self, record):
            pub.publish(data, 1.0)

    log = logging.getLogger("relay")
    log.addHandler(Publishing())
    log.propagate = False
    emitted = []

    def chatter():
        while True:
            log.warning("sample")
            emitted.append(1)

    threading.Thread(target=chatter, daemon=True).start()
    deadline = time.monotonic() + 20
    while len(emitted) < 50 and time.monotonic() < deadline:
        time.sleep(0.01)
    print("ending", len(emitted) >= 50, flush=True)
"""


@pytest.mark.parametrize("round", range(3))
def test_a_thread_inside_a_publish_at_the_end_does_not_hold_up_later_exit_hooks(round):
    outcome = run_script(LOGGING_THROUGH_A_PUBLISHER, timeout=30, args=[topic()])
    assert "ending True" in outcome.stdout, outcome
    assert outcome.status == 0, outcome


# An exit hook registered before the modules (so run last) holds the lock in
# C for a while: daemon threads whose reads end meanwhile wait for the lock,
# and still wait when finalisation begins, which ends them with a forced
# unwind. They are parked instead of aborting the process.
WAITING_FOR_THE_LOCK_WHEN_FINALISATION_BEGINS = """
    import atexit, sys, threading, time
    atexit.register(sum, range(3 * 10**7))
    import pyqamapi, ModQelif, ModVorel
    alt = ModVorel.Vorel.AltAz
    sub = alt.staticGetSubscriber(pyqamapi.ZocFactory(), sys.argv[1], pyqamapi.PsQoSList(), {})
    everything = alt.staticGetDataEventFilter()
    reads = []

    def read():
        while True:
            sub.readDataEvents(everything, 1, 0.01)
            reads.append(1)

    for n in range(4):
        threading.Thread(target=read, daemon=True).start()
    while len(reads) < 40:
        time.sleep(0.01)
    print("ending", flush=True)
"""


@pytest.mark.parametrize("round", range(4))
def test_threads_waiting_for_the_lock_when_finalisation_begins_are_parked(round):
    outcome = run_script(WAITING_FOR_THE_LOCK_WHEN_FINALISATION_BEGINS, timeout=30, args=[topic()])
    assert "ending" in outcome.stdout, outcome
    assert outcome.status == 0, outcome


# A daemon thread keeps closing what pyqamapi hands out while the script
# ends, so that in most rounds a close comes back while the interpreter ends:
# closes that pyqamapi itself makes without the interpreter lock, a server's
# (imported alone, or beside the modules) and a client's through the base
# class it binds.
CLOSING_AT_THE_END = """
    import sys, threading
    import pyqamapi
    what, port = sys.argv[1], sys.argv[2]
    factory = pyqamapi.ZocFactory()

    def close():
        factory.getServer("yrk://127.0.0.1:%s/" % port).close()

    if what != "server alone":
        import ModQelif, ModVorel
    if what == "client":
        commands = ModVorel.Vorel.AltCmds.AltCmdsSync
        service = pyqamapi.Uri("yrk://127.0.0.1:%s/AltCmds" % port)

        def close():
            client = commands.staticGetClient(factory, service, pyqamapi.RrQoSList(), {})
            pyqamapi.ClientRrEntityBaseDelegate.close(client)

    closing = threading.Event()

    def keep_closing():
        try:
            while True:
                close()
                closing.set()
        except pyqamapi.QamException:  # a new client is refused once the end has begun
            pass

    threading.Thread(target=keep_closing, daemon=True).start()
    closing.wait(10)
    print("ending", flush=True)
"""


@pytest.mark.parametrize("round", range(6))
@pytest.mark.parametrize("what", ["server alone", "server beside the modules", "client"])
def test_a_close_in_pyqamapi_coming_back_while_the_interpreter_ends_is_parked(what, round):
    outcome = run_script(CLOSING_AT_THE_END, timeout=30, args=[what, free_port()])
    assert "ending" in outcome.stdout, outcome
    assert outcome.status == 0, outcome


# An object that closes its server when it goes, kept in a global: it goes
# while the interpreter finalises, on the thread that finalises.
CLOSED_WHILE_FINALISING = """
    import sys
    import pyqamapi

    class Holder:
        def __init__(self):
            self.server = pyqamapi.ZocFactory().getServer("yrk://127.0.0.1:%s/" % sys.argv[1])

        def __del__(self):
            self.server.close()
            print("closed", flush=True)

    holder = Holder()
"""


def test_a_server_closed_by_a_finaliser_while_the_interpreter_finalises_closes():
    outcome = run_script(CLOSED_WHILE_FINALISING, timeout=30, args=[free_port()])
    assert outcome.stdout == "closed\n", outcome
    assert outcome.status == 0, outcome


def test_a_script_ending_while_a_callback_runs_long_waits_for_it():
    outcome = run_with_entities(LONG_LISTENER_AT_THE_END, "ModVorel", "AltAz", topic(), {}, "-", "self")
    assert "ending" in outcome.stdout, outcome.stderr
    assert outcome.status == 0, outcome.stderr
    assert "listener done" in outcome.stdout, outcome.stderr
    assert "1 call into Python still running" in outcome.stderr, outcome.stderr


def test_ctrl_c_while_the_end_waits_for_a_callback_ends_the_process_at_once():
    # The listener runs 7 s; the end says it waits for it after 5 s.
    outcome = run_interrupted(LONG_LISTENER_AT_THE_END, topic(), "listener",
                              line="still running at the interpreter's end", stream="stderr")
    assert outcome.status == -signal.SIGINT, (outcome.status, outcome.stderr)
    assert "Ending at once with 1 call(s) into Python still running" in outcome.stderr, outcome.stderr
    assert "listener done" not in outcome.stdout, outcome.stdout


@pytest.mark.parametrize("wait", ["readDataEvents", "poll", "poll with samples", "readMostRecent", "future.wait",
                                  "future.wait_for", "future.get", "command"])
def test_ctrl_c_interrupts_a_wait_in_the_middleware(wait):
    line = {"poll with samples": None, "command": "request in the server"}.get(wait, "in the wait")
    outcome = run_interrupted(WAIT_INTERRUPTED, topic(), wait, line=line)
    assert interrupted_seconds(outcome) < 5.0, outcome.stdout
    assert outcome.status == 0, outcome.stderr
    if wait == "readDataEvents":
        assert "kept 1 later 0" in outcome.stdout, outcome.stdout
    if wait == "command":
        assert "next own" in outcome.stdout, outcome.stdout


# A SIGTERM handler that calls sys.exit(0) while the end waits for a listener
# (7 s): the process ends at once with status 0 and what it printed, instead
# of finalising again from within the wait (and waiting again).
def test_sys_exit_from_a_signal_handler_while_the_end_waits_ends_the_process_with_its_status():
    script = LONG_LISTENER_AT_THE_END.replace('print("ending", flush=True)', '''
    import signal
    signal.signal(signal.SIGTERM, lambda *args: sys.exit(0))
    print("unflushed line")
    print("ending", flush=True)''')
    process = start_script(script, args=["ModVorel", "AltAz", topic(), "{}", "listener", "self"])
    for line in process.stderr:  # the end has waited a while for the listener
        if "still running at the interpreter's end" in line:
            process.send_signal(signal.SIGTERM)
            break
    outcome = finish(process, timeout=20)
    assert outcome.status == 0, outcome
    assert "unflushed line" in outcome.stdout, outcome
    assert "listener done" not in outcome.stdout, outcome


# A child forked after its parent used the middleware has none of the
# middleware's threads: its first client is refused at once, with a message
# that says why and what to do, instead of failing seconds later.
FORKING_AFTER_USE = """
    import os, sys, time
    import pyqamapi, ModQelif, ModVorel
    factory = pyqamapi.ZocFactory()
    alt = ModVorel.Vorel.AltAz
    pub = alt.staticGetPublisher(factory, sys.argv[1], pyqamapi.PsQoSList(), {})
    child = os.fork()
    if child == 0:
        start = time.monotonic()
        try:
            ModVorel.Vorel.AltCmds.AltCmdsSync.staticGetClient(factory, pyqamapi.Uri(sys.argv[2]),
                                                                pyqamapi.RrQoSList(), {})
            print("child: client made", flush=True)
        except Exception as e:
            print("child: %s after %.1f s: %s" % (type(e).__name__, time.monotonic() - start, e), flush=True)
        os._exit(0)
    print("child status", os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]), flush=True)
"""


def test_a_forked_child_is_refused_the_middleware_at_once():
    client_uri = "yrk://127.0.0.1:%d/AltCmds" % free_port()
    outcome = run_script(FORKING_AFTER_USE, timeout=30, args=[topic(), client_uri])
    assert outcome.status == 0, outcome
    refusal = re.search(r"child: IllegalStateException after ([0-9.]+) s: (.*)", outcome.stdout)
    assert refusal, outcome
    assert float(refusal.group(1)) < 1.0, outcome.stdout
    assert "forked" in refusal.group(2) and "'spawn'" in refusal.group(2), outcome.stdout
    assert "child status 0" in outcome.stdout, outcome
