"""Python callbacks that call back into their own subscriber, each case in a
process of its own: a callback that hangs its subscriber's delivery thread
hangs the process, which the time limit of run() turns into a failure
instead of a stalled run.

    python callback_reentry.py dds|yrk CASE URI

prints one line per outcome (the text of a refusal, or "ok") and "done" once
every entity is closed. The test modules call run(), which checks the exit
status and returns the lines."""
import os
import subprocess
import sys
import threading

# Well inside the time limit of the calling test, so that the hang is
# reported as this case's failure.
TIMEOUT = float(os.environ.get("QAM_PYTEST_TIMEOUT", "60")) * 0.6


def run(middleware, case, uri):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    try:
        done = subprocess.run([sys.executable, os.path.abspath(__file__), middleware, case, uri],
                              capture_output=True, text=True, timeout=TIMEOUT, env=env)
    except subprocess.TimeoutExpired as e:
        raise AssertionError("%s %s hung (no exit within %g s); output: %s %s"
                             % (middleware, case, TIMEOUT, e.stdout, e.stderr)) from None
    assert done.returncode == 0, (done.stdout, done.stderr)
    lines = done.stdout.splitlines()
    assert lines and lines[-1] == "done", (done.stdout, done.stderr)
    return lines[:-1]


def _outcome(call):
    import pyqamapi
    try:
        call()
    except pyqamapi.IllegalStateException as e:
        return str(e)
    return "ok"


class _Case:
    def __init__(self, middleware, uri):
        import pyqamapi
        if middleware == "dds":
            import ModTamric
            self.cls = ModTamric.Tamric.AltMeasurements
            self.fill = lambda sample: None
            sub_properties = pub_properties = {"dds.wait_for_ack.timeout_ms": "0"}
        else:
            import ModQelif  # noqa: F401  (registers the common types)
            import ModVorel
            from vorel_catalogue import fill  # the YRK encoding needs every field set
            self.cls = ModVorel.Vorel.AltAz
            self.fill = lambda sample: fill(sample, "AltAz", 1)
            sub_properties, pub_properties = {}, {"yrk.ps.slowJoinerDelayMs": "500"}
        factory = pyqamapi.ZocFactory()
        self.sub = self.cls.staticGetSubscriber(factory, uri, pyqamapi.PsQoSList(), sub_properties)
        self.pub = self.cls.staticGetPublisher(factory, uri, pyqamapi.PsQoSList(), pub_properties)
        self.every = self.cls.staticGetDataEventFilter()
        self.calls = threading.Semaphore(0)
        self.outcomes = []

    def publish(self):
        sample = self.pub.createDataEntity()
        self.fill(sample)
        self.pub.publish(sample, 2.0)

    def publish_and_wait(self):
        self.publish()
        assert self.calls.acquire(timeout=20), "the callback was not called"

    def once(self, call):
        """A callback body that tries call on its first run and counts every run."""
        def body(*args):
            if not self.outcomes:
                self.outcomes.append(_outcome(lambda: call(*args)))
            self.calls.release()
        return body

    def finish(self, *handles):
        for handle in handles:
            handle.close()
        self.pub.close()
        self.sub.close()
        for line in self.outcomes:
            print(line)
        print("done", flush=True)


def _try_in(kind):
    """A case whose callback of kind (listener or notifier) tries operation on
    its own subscriber, then shows that the delivery goes on, or, when the
    callback closed its subscriber, that nothing calls it any more."""
    def case(c, operation):
        callback = c.once(lambda s, *event: operation(c, s))
        subscribe = c.cls.staticSubscribeAsync if kind == "listener" else c.cls.staticSubscribeAsyncNotifier
        handle = subscribe(c.sub, c.every, callback)
        c.publish_and_wait()
        if operation is _OPERATIONS["close"] and c.outcomes == ["ok"]:
            c.publish()
            assert not c.calls.acquire(timeout=0.5), "called after it closed its subscriber"
        else:
            c.publish_and_wait()
        c.finish(handle)
    return case


_OPERATIONS = {
    "close": lambda c, s: s.close(),
    "close_application": lambda c, s: c.sub.close(),
    "read": lambda c, s: s.read(0),
    "subscribe": lambda c, s: c.cls.staticSubscribe(s, c.every, lambda *a: None),
}


def _own_handle_closed(c):
    """A listener that ends its own subscription on its second sample."""
    box = []
    received = []

    def listener(s, event):
        received.append(1)
        if len(received) == 2:
            c.outcomes.append(_outcome(box[0].close))
        c.calls.release()

    box.append(c.cls.staticSubscribeAsync(c.sub, c.every, listener))
    c.publish_and_wait()
    c.publish_and_wait()
    c.publish()
    kept = []
    for _ in range(400):
        kept += c.sub.read(0)
        if kept:
            break
        threading.Event().wait(0.05)
    assert len(received) == 2 and len(kept) == 1, (received, kept)
    c.finish()


def _closure_owns_handle(c):
    """A listener whose closure keeps its own handle, then the subscriber's close."""
    def subscribe():
        box = []

        def listener(s, event):
            box.append(None)
            c.calls.release()
        box.append(c.cls.staticSubscribeAsync(c.sub, c.every, listener))
    subscribe()
    c.publish_and_wait()
    c.sub.close()
    c.outcomes.append("ok")
    c.finish()


def main(middleware, case, uri):
    c = _Case(middleware, uri)
    if case == "own_handle_closed":
        _own_handle_closed(c)
    elif case == "closure_owns_handle":
        _closure_owns_handle(c)
    else:
        kind, operation = case.split(":")
        _try_in(kind)(c, _OPERATIONS[operation])
    sys.stdout.flush()
    os._exit(0)  # every entity is closed; nothing of the interpreter's exit is under test


if __name__ == "__main__":
    main(*sys.argv[1:])
