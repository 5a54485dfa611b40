"""A child forked from a Python program that used DDS or OPC UA: the parent
has a subscriber with a listener and a publisher, has published and heard
the sample, and forks, holding them or after closing them all. The child has
the parent's objects but none of the middleware's threads: its uses of what
it inherited are refused at once, its closes return at once, and it ends
with its own status at once, by sys.exit or at the end of its script,
without tearing down what it inherited. `multiprocessing` children, forked
or spawned, keep working. Each script forks inside a child interpreter (the
watchdog thread of the test process would be in the fork otherwise), which
reports the grandchild's status or that it hung."""
import json
import re
import textwrap

import pytest

from child_python import REFUSED_AT_ONCE, REPORT_FORKED_CHILD, run_script
import tamric_support as ts

TYPE = "PowerMeasurements"

FORKING = REPORT_FORKED_CHILD + textwrap.dedent("""
    import json, os, sys, threading, time
    import pyqamapi, ModTamric
    uri, properties, parent, child_does, ending = sys.argv[1], json.loads(sys.argv[2]), *sys.argv[3:6]
    cls = getattr(ModTamric.Tamric, sys.argv[6])
    every = cls.staticGetDataEventFilter()
    factory = pyqamapi.ZocFactory()
    sub = cls.staticGetSubscriber(factory, uri, pyqamapi.PsQoSList(), properties)
    heard = threading.Event()
    handle = cls.staticSubscribeAsync(sub, every, lambda s, e: heard.set())
    pub = cls.staticGetPublisher(factory, uri, pyqamapi.PsQoSList(), properties)
    data = pub.createDataEntity()
    while not heard.wait(0.05):
        pub.publish(data, 2.0)
    if parent == "closed":
        handle.close()
        sub.close()
        pub.close()

    def timed(name, use):
        start = time.monotonic()
        try:
            use()
            print("child: %s returned after %.1f s" % (name, time.monotonic() - start), flush=True)
        except Exception as e:
            print("child: %s %s after %.1f s: %s" % (name, type(e).__name__, time.monotonic() - start, e),
                  flush=True)

    child = os.fork()
    if child == 0:
        if parent == "holds":
            timed("publish", lambda: pub.publish(data, 1.0))
            timed("read", lambda: sub.readDataEvents(every, 0, 3.0))
            timed("subscribe", lambda: cls.staticSubscribeAsync(sub, every, lambda s, e: None))
        if child_does == "close":
            timed("close", lambda: (handle.close(), sub.close(), pub.close()))
        print("child: ending", flush=True)
        if ending == "exit":
            sys.exit(3)
    else:
        # Well below the 10 s the middleware's exit would wait for threads
        # the child does not have.
        report_forked_child(child, limit=5)
""")


@pytest.mark.parametrize("ending", ["exit", "end of script"])
@pytest.mark.parametrize("parent,child_does", [("holds", "close"), ("holds", "nothing"), ("closed", "nothing")])
@pytest.mark.parametrize("middleware", ["dds", "opcua"])
def test_a_child_forked_after_use_refuses_closes_and_ends_at_once(request, middleware, parent, child_does, ending):
    endpoint = request.getfixturevalue(middleware)
    outcome = run_script(FORKING, timeout=60, args=[
        endpoint.uri(TYPE), json.dumps(endpoint.properties), parent, child_does,
        "exit" if ending == "exit" else "end", TYPE])
    if parent == "holds":
        for use in ["publish", "read", "subscribe"]:
            assert re.search(f"child: {use} {REFUSED_AT_ONCE}", outcome.stdout), outcome
    if child_does == "close":
        assert re.search(r"child: close returned after 0\.[0-4] s", outcome.stdout), outcome
    assert "child: ending" in outcome.stdout, outcome
    assert f"child status {3 if ending == 'exit' else 0}" in outcome.stdout, outcome
    assert "still busy" not in outcome.stderr, outcome
    assert "still running at exit" not in outcome.stderr, outcome
    assert outcome.status == 0, outcome


# The parent has used DDS. A forked multiprocessing worker that does not use
# the middleware does its work and ends with its status; a spawned one uses
# DDS itself, as any new process does.
MULTIPROCESSING = """
import json, multiprocessing, sys
import pyqamapi, ModTamric

def square(n):
    return n * n

def exchange_in_own_process(uri, properties, type_name):
    import pyqamapi, ModTamric
    cls = getattr(ModTamric.Tamric, type_name)
    factory = pyqamapi.ZocFactory()
    sub = cls.staticGetSubscriber(factory, uri, pyqamapi.PsQoSList(), properties)
    pub = cls.staticGetPublisher(factory, uri, pyqamapi.PsQoSList(), properties)
    pub.publish(pub.createDataEntity(), 2.0)
    received = len(sub.readDataEvents(cls.staticGetDataEventFilter(), 1, 10.0))
    pub.close()
    sub.close()
    return received

def exit_with(status):
    sys.exit(status)

if __name__ == "__main__":
    uri, properties, type_name = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
    cls = getattr(ModTamric.Tamric, type_name)
    sub = cls.staticGetSubscriber(pyqamapi.ZocFactory(), uri + "_parent", pyqamapi.PsQoSList(), properties)
    forking = multiprocessing.get_context("fork")
    pool = forking.Pool(2)
    print("forked pool:", pool.map(square, [2, 3]), flush=True)
    pool.close()
    pool.join()
    worker = forking.Process(target=exit_with, args=(5,))
    worker.start()
    worker.join(20)
    print("forked process status:", worker.exitcode, flush=True)
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        print("spawned received:", pool.apply(exchange_in_own_process, (uri, properties, type_name)), flush=True)
    sub.close()
"""


def test_multiprocessing_children_of_a_program_that_used_dds_keep_working(dds, tmp_path):
    script = tmp_path / "pool.py"  # a spawned worker imports the main module from its file
    script.write_text(MULTIPROCESSING)
    outcome = run_script("import runpy, sys; sys.argv.pop(0); runpy.run_path(sys.argv[0], run_name='__main__')", timeout=60,
                         args=[script, dds.uri(TYPE), json.dumps(dds.properties), TYPE])
    assert "forked pool: [4, 9]" in outcome.stdout, outcome
    assert "forked process status: 5" in outcome.stdout, outcome
    assert "spawned received: 1" in outcome.stdout, outcome
    assert outcome.status == 0, outcome
