"""A child forked from a Python program that imported or used the middleware
(multiprocessing's default start method on Linux): it has the parent's
objects but none of its threads. It must still end when its script ends, and
what it inherited must refuse at once instead of waiting for threads it does
not have. Each script forks inside a child interpreter, which reports the
grandchild's status or that it hung."""
import re
import textwrap
import uuid

import pytest

from child_python import REFUSED_AT_ONCE, REPORT_FORKED_CHILD, run_script
from qam_pytest import UNDER_SANITIZER, free_port

FORKING = REPORT_FORKED_CHILD + textwrap.dedent("""
    import os, sys, time
    import pyqamapi, ModQelif, ModVorel
    factory = pyqamapi.ZocFactory()
    alt = ModVorel.Vorel.AltAz
    used, ending = sys.argv[1], sys.argv[2]
    topic, port = sys.argv[3], int(sys.argv[4])
    if used in ("publisher", "inherited"):
        pub = alt.staticGetPublisher(factory, topic, pyqamapi.PsQoSList(), {})
        sub = alt.staticGetSubscriber(factory, topic, pyqamapi.PsQoSList(), {})
        data = pub.createDataEntity()
        pub.publish(data, 1.0)
    if used in ("server", "inherited"):
        class Impl:
            def Reset(self): return "r"
        server = factory.getServer("yrk://127.0.0.1:%d/" % port)
        ModVorel.Vorel.AltCmds.AltCmdsSyncService.registerService(server, "AltCmds", Impl())
        client = ModVorel.Vorel.AltCmds.AltCmdsSync.staticGetClient(
            factory, pyqamapi.Uri("yrk://127.0.0.1:%d/AltCmds" % port), pyqamapi.RrQoSList(), {})
        client.Reset()
    if used == "qam":
        factory.getQam(topic)
    child = os.fork()
    if child == 0:
        uses = []
        if used == "inherited":
            f = alt.staticGetDataEventFilter()
            uses = [("publish", lambda: pub.publish(data, 1.0)),
                    ("read", lambda: sub.readDataEvents(f, 0, 3.0)),
                    ("call", lambda: client.Reset())]
        if used == "qam":
            uses = [("publisher", lambda: alt.staticGetPublisher(factory, topic, pyqamapi.PsQoSList(), {})),
                    ("client", lambda: ModVorel.Vorel.AltCmds.AltCmdsSync.staticGetClient(
                        factory, pyqamapi.Uri("yrk://127.0.0.1:%d/AltCmds" % port), pyqamapi.RrQoSList(), {}))]
        for name, use in uses:
            start = time.monotonic()
            try:
                use()
                print("child:", name, "returned", flush=True)
            except Exception as e:
                print("child: %s %s after %.1f s: %s" % (name, type(e).__name__, time.monotonic() - start, e),
                      flush=True)
        if ending == "exit":
            sys.exit(0)
    else:
        report_forked_child(child)
""")


def topic():
    return f"yrk://127.0.0.1:{free_port()}/forked/{uuid.uuid4().hex[:12]}"


@pytest.mark.parametrize("used", ["import", "server", "publisher"])
@pytest.mark.parametrize("ending", ["exit", "end of script"])
def test_a_forked_child_ends_when_its_script_ends(used, ending):
    outcome = run_script(FORKING, timeout=40, args=[used, "exit" if ending == "exit" else "end", topic(), free_port()])
    assert "child status 0" in outcome.stdout, outcome
    assert outcome.status == 0, outcome


# Publishing would send nothing, reading would wait out its time-out for
# samples that never come, and a call would wait for a reply no thread reads.
def test_what_a_forked_child_inherited_refuses_at_once():
    outcome = run_script(FORKING, timeout=60, args=["inherited", "exit", topic(), free_port()])
    for use in ["publish", "read", "call"]:
        assert re.search(f"child: {use} {REFUSED_AT_ONCE}", outcome.stdout), outcome
    assert "child status 0" in outcome.stdout, outcome


# A parent that only asked for the middleware has its core's context and
# threads running: what the child makes with it is refused at once, instead
# of waiting seconds for an event no thread of the child delivers. The child
# loads the plug-in there, allocating much: a sanitizer's allocator, unlike
# the C library's, may be left locked by a thread of the parent at the fork.
@pytest.mark.skipif(UNDER_SANITIZER, reason="a sanitizer's allocator in a forked child")
def test_what_a_forked_child_makes_with_its_parents_core_is_refused_at_once():
    outcome = run_script(FORKING, timeout=60, args=["qam", "exit", topic(), free_port()])
    for use in ["publisher", "client"]:
        assert re.search(rf"child: {use} IllegalStateException after 0\.[0-4] s: The YRK core was made in process",
                         outcome.stdout), outcome
    assert "child status 0" in outcome.stdout, outcome
