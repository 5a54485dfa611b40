"""Scripts of the callback tests that run in a child interpreter (see
child_python), the same for every middleware. run_with_entities gives them
the module, the data type, the URI, the properties of the entities, the
kind of callback and where samples come from: "self" (a publisher in the
script) or "peer" (another process, so that they arrive on the middleware's
own threads even where it delivers in-process samples on the publishing
thread, as Fast DDS does)."""
import json

from child_python import run_script

ENTITIES = """
    import gc, json, os, sys, time
    import pyqamapi, ModQelif
    module_name, type_name, uri, properties, kind, source = sys.argv[1:7]
    properties = json.loads(properties)
    cls = getattr(getattr(__import__(module_name), module_name[3:]), type_name)
    factory = pyqamapi.ZocFactory()
    sub = cls.staticGetSubscriber(factory, uri, pyqamapi.PsQoSList(), properties)
    everything = cls.staticGetDataEventFilter()
    if source == "self":
        pub = cls.staticGetPublisher(factory, uri, pyqamapi.PsQoSList(), properties)
        data = pub.createDataEntity()
        for setter in ("setAlt", "setAz"):  # required by YRK's AltAz
            if hasattr(data, setter):
                getattr(data, setter)(1.0)

    def publish_until(condition, seconds=20):
        deadline = time.monotonic() + seconds
        while not condition():
            assert time.monotonic() < deadline, "nothing arrived"
            if source == "self":
                pub.publish(data, 1.0)
            time.sleep(0.01)
"""

# The listener or notifier is a bound method of an object that keeps its own
# handle: a cycle through the subscriber that no collection breaks, so the
# subscription is still open when the interpreter ends (whose end then lets
# go of the callback, and finalisation frees them). The callback runs
# Python a while, so the script ends while one runs on a middleware thread
# and others wait, without closing anything.
ENDING_WITH_LIVE_SUBSCRIPTIONS = ENTITIES + """
    class Watcher:
        def __init__(self):
            self.seen = 0
            if kind == "listener":
                self.handle = cls.staticSubscribeAsync(sub, everything, self.listener)
            else:
                self.handle = cls.staticSubscribeAsyncNotifier(sub, everything, self.notifier)

        def listener(self, s, event):
            self.work()

        def notifier(self, s):
            self.work()

        def work(self):
            self.seen += 1
            end = time.perf_counter() + 0.05
            while time.perf_counter() < end:
                pass

        # Finalisation frees the watcher, and the subscriber with the
        # script's globals, only once the middleware lets go of its callback.
        def __del__(self, write=os.write):
            write(1, b"watcher freed\\n")

    watcher = Watcher()
    publish_until(lambda: watcher.seen > 0)
    if source == "self":
        for n in range(100):
            pub.publish(data, 1.0)
    print("ending", flush=True)
"""

# A callback keeps the subscriber object it was given; the application then
# closes and drops its subscriber and the subscription.
KEEPING_THE_CALLBACK_SUBSCRIBER = ENTITIES + """
    kept = []
    if kind == "listener":
        handle = cls.staticSubscribeAsync(sub, everything, lambda s, event: kept.append(s))
    else:
        handle = cls.staticSubscribeAsyncNotifier(sub, everything, lambda s: kept.append(s))
    publish_until(lambda: kept)
    s = kept[0]
    assert type(s) is type(sub)
    s.readDataEvents(everything, 0, 0.0)  # usable while the subscriber lives
    print("usable", flush=True)
    handle.close()
    sub.close()
    del sub, handle
    gc.collect()
    for name, call in [("read", lambda: s.read(0)), ("readDataEvents", lambda: s.readDataEvents(everything, 0, 0.0)),
                       ("close", s.close), ("poll", lambda: s.poll(0, 0.0))]:
        try:
            call()
            print(name, "did not refuse", flush=True)
        except pyqamapi.IllegalStateException as e:
            print(name, "refused:", e, flush=True)
"""


# The script keeps only the subscription handle (which keeps its subscriber
# delivering); each callback uses the subscriber object it is given.
KEEPING_ONLY_THE_HANDLE = ENTITIES + """
    import threading
    used = threading.Event()
    outcome = []

    def use(s):
        try:
            s.createDataEntity()
            s.readDataEvents(everything, 0, 0.0)
            outcome.append("usable")
        except pyqamapi.IllegalStateException as e:
            outcome.append("refused: %s" % e)
        used.set()

    if kind == "listener":
        handle = cls.staticSubscribeAsync(sub, everything, lambda s, event: use(s))
    else:
        handle = cls.staticSubscribeAsyncNotifier(sub, everything, lambda s: use(s))
    del sub
    gc.collect()
    publish_until(used.is_set)
    print(outcome[0], flush=True)
    handle.close()
"""

def run_with_entities(script, module, type_name, uri, properties, kind, source, timeout=40):
    return run_script(script, timeout=timeout, args=[module, type_name, uri, json.dumps(properties), kind, source])
