"""Events per second that reach Python from one YRK publisher of AltAz, next
to a compiled subscriber of the same publication in the same run:

  - a C++ listener (subscribeAsync), the baseline;
  - a Python listener (AltAz.staticSubscribeAsync): the event thread takes the
    interpreter lock and calls Python once per event;
  - a Python loop of readDataEvents(filter, 0, 100 ms).

Each subscriber runs in a process of its own; a compiled publisher process
sends N samples as fast as it can. A rate is the samples received over the
time from the publisher's first sample to the subscriber's last receipt (one
read may return every sample at once, so the time between receipts says
nothing). Prints the three rates and the Python/C++ ratios.

  python_ps_bench [--samples N]
"""
import argparse
import os
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def python_subscriber(mode, uri, count):
    import pyqamapi
    import ModVorel

    AltAz = ModVorel.Vorel.AltAz
    factory = pyqamapi.ZocFactory()
    subscriber = AltAz.staticGetSubscriber(factory, uri, pyqamapi.PsQoSList(), {})
    state = {"received": 0, "last": 0.0}
    lock = threading.Lock()

    def arrived(n):
        # The publisher's clock: every process of the benchmark shares it.
        now = time.monotonic()
        with lock:
            state["received"] += n
            state["last"] = now

    subscription = None
    if mode == "listen":
        def listener(s, event):
            event.getData().getAlt()
            arrived(1)
        subscription = AltAz.staticSubscribeAsync(subscriber, AltAz.staticGetDataEventFilter(), listener)
        print("ready", flush=True)
        seen, idle_since = -1, time.monotonic()
        while state["received"] < count:
            time.sleep(0.02)
            if state["received"] != seen:
                seen, idle_since = state["received"], time.monotonic()
            elif time.monotonic() - idle_since > (2 if seen > 0 else 30):
                break
    else:
        events_filter = AltAz.staticGetDataEventFilter()
        print("ready", flush=True)
        idle_since = time.monotonic()
        while state["received"] < count:
            events = subscriber.readDataEvents(events_filter, 0, 0.1)
            if events:
                for event in events:
                    event.getData().getAlt()
                arrived(len(events))
                idle_since = time.monotonic()
            elif time.monotonic() - idle_since > (2 if state["received"] > 0 else 30):
                break
    if subscription is not None:
        subscription.close()
    subscriber.close()
    print(state["received"], "%.6f" % state["last"], flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=50000)
    args = parser.parse_args()
    peer = os.path.join(os.environ.get("QAM_BIN_DIR", HERE), "python_ps_bench_peer")
    uri = f"yrk://127.0.0.1:{free_port()}/bench/python"
    n = str(args.samples)
    subscribers = {
        "C++ listener": subprocess.Popen([peer, "subscribe", uri, n], stdout=subprocess.PIPE, text=True),
        "Python listener": subprocess.Popen([sys.executable, __file__, "--listen", uri, n],
                                            stdout=subprocess.PIPE, text=True),
        "Python readDataEvents": subprocess.Popen([sys.executable, __file__, "--read", uri, n],
                                                  stdout=subprocess.PIPE, text=True),
    }
    for name, process in subscribers.items():
        line = process.stdout.readline().strip()
        if line != "ready":
            sys.exit(f"{name} did not start: {line!r}")
    publisher = subprocess.run([peer, "publish", uri, n], stdout=subprocess.PIPE, text=True)
    if publisher.returncode != 0:
        sys.exit("publisher failed")
    started = float(publisher.stdout.split()[1])
    rates = {}
    print(f"AltAz over YRK, {args.samples} samples from one compiled publisher, one process per subscriber")
    for name, process in subscribers.items():
        received, last = process.communicate(timeout=300)[0].split()
        received = int(received)
        seconds = float(last) - started if received else 0.0
        rates[name] = received / seconds if seconds > 0 else 0.0
        print(f"  {name:24s} {rates[name]:12.0f} events/s   ({received} received in {seconds:.3f} s)")
    base = rates["C++ listener"]
    for name in ["Python listener", "Python readDataEvents"]:
        print(f"  {name} / C++ listener: {rates[name] / base:.2f}x" + ("  (target >= 0.25x)" if "listener" in name else ""))


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] in ("--listen", "--read"):
        python_subscriber(sys.argv[1][2:], sys.argv[2], int(sys.argv[3]))
    else:
        main()
