"""Scripts of the tests of how a Python program ends, built on the entities
of callback_scripts (run the first two with run_with_entities): a script that ends
while threads wait in the middleware or a callback still runs, and a main
thread waiting in the middleware when the user presses Ctrl-C."""
from callback_scripts import ENTITIES
from child_python import start_script
from interrupted_scripts import INTERRUPTIBLE, interrupt_at

# A daemon thread reads in a loop while samples keep coming (from a daemon
# publisher of the script's own, or from the peer); the script ends once the
# reader has seen some, so the reader comes back from the middleware while
# the interpreter ends.
READER_THREAD_AT_THE_END = ENTITIES + """
    import threading
    seen = []

    def read():
        while True:
            seen.extend(sub.readDataEvents(everything, 5, 0.02))

    def publish():
        while True:
            pub.publish(data, 1.0)
            time.sleep(0.001)

    threading.Thread(target=read, daemon=True).start()
    if source == "self":
        threading.Thread(target=publish, daemon=True).start()
    deadline = time.monotonic() + 20
    while len(seen) < 20 and time.monotonic() < deadline:
        time.sleep(0.01)
    print("ending", len(seen) >= 20, flush=True)
"""

# A listener still runs Python when the script ends, for longer than the
# exit waits before it warns (5 s).
LONG_LISTENER_AT_THE_END = ENTITIES + """
    import threading
    started = threading.Event()

    def listener(s, event):
        started.set()
        end = time.monotonic() + 7
        while time.monotonic() < end:
            time.sleep(0.05)
        print("listener done", flush=True)

    handle = cls.staticSubscribeAsync(sub, everything, listener)
    publish_until(started.is_set)
    print("ending", flush=True)
"""

# The main thread waits in the member named by argv[7] (YRK's AltAz, samples
# of the script's own) through interruptible(). The script reports what ended
# the wait and after how long; for a read, what it had taken (kept with the
# exception) and what a later read finds; for a command, what the next
# command on the same client gets (its own reply, not the late one; the
# test interrupts the command once its request is in the server). In
# "poll with samples" samples arrive every 2 ms and the tenth polled
# callback sends the signal itself, so that its handler runs inside the
# callback (the test sends none).
WAIT_INTERRUPTED = ENTITIES + INTERRUPTIBLE + """
    import os, signal, threading
    import ModVorel
    from qam_pytest import free_port
    wait = sys.argv[7]
    polled = []

    def polled_callback(s, e):
        polled.append(e)
        if wait == "poll with samples" and len(polled) == 10:
            os.kill(os.getpid(), signal.SIGINT)

    if wait.startswith("poll"):
        handle = cls.staticSubscribe(sub, everything, polled_callback)
    mrv = cls.staticGetMrvSubscriber(factory, uri, pyqamapi.PsQoSList(), properties)
    waits = {
        "readDataEvents": lambda: sub.readDataEvents(everything, 1000, 30.0),
        "poll": lambda: sub.poll(1000, 30.0),
        "poll with samples": lambda: sub.poll(0, 30.0),
        "readMostRecent": lambda: mrv.readMostRecent(30.0),
    }
    answer = threading.Event()
    if wait.startswith("future") or wait == "command":
        # A server that answers once the wait is over: the reply is due in 30 s.
        class Late:
            calls = 0

            def Reset(self):
                Late.calls += 1
                if Late.calls == 1:
                    os.write(1, b"request in the server\\n")
                    answer.wait(30)
                    return "late"
                return "own"

        port = free_port()
        server = factory.getServer("yrk://127.0.0.1:%d/" % port)
        ModVorel.Vorel.AltCmds.AltCmdsSyncService.registerService(server, "AltCmds", Late())
        qos = pyqamapi.RrQoSList([pyqamapi.ReplyTime(30.0)])
        commands = ModVorel.Vorel.AltCmds.AltCmdsSync if wait == "command" else ModVorel.Vorel.AltCmds.AltCmdsAsync
        client = commands.staticGetClient(factory, pyqamapi.Uri("yrk://127.0.0.1:%d/AltCmds" % port), qos, {})
        if wait == "command":
            waits["command"] = client.Reset
        else:
            future = client.Reset()
            waits.update({"future.wait": future.wait, "future.wait_for": lambda: future.wait_for(30.0),
                          "future.get": future.get})
    if wait == "readDataEvents":  # one sample, taken before the interruption
        publish_until(lambda: sub.readDataEvents(everything, 0, 0.0))
        time.sleep(0.2)
        sub.readDataEvents(everything, 0, 0.0)
        pub.publish(data, 1.0)
        time.sleep(0.2)
    if wait == "poll with samples":
        def feed():
            while True:
                pub.publish(data, 1.0)
                time.sleep(0.002)

        threading.Thread(target=feed, daemon=True).start()
    result, interruption = interruptible(waits[wait])
    if interruption and wait == "readDataEvents":
        print("kept", len(getattr(interruption, "events", [])), "later", len(sub.readDataEvents(everything, 0, 0.0)),
              flush=True)
    answer.set()
    if wait == "command":
        print("next", client.Reset(), flush=True)
"""


def run_interrupted(script, uri, kind, line="in the wait", stream="stdout", timeout=20):
    """Runs script (WAIT_INTERRUPTED or LONG_LISTENER_AT_THE_END) with YRK's
    AltAz, kind as its sixth argument, and sends SIGINT once the script has
    printed line (see interrupted_scripts.interrupt_at); its outcome."""
    process = start_script(script, args=["ModVorel", "AltAz", uri, "{}", kind, "self", kind])
    return interrupt_at(process, line, stream, timeout=timeout)

