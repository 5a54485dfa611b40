"""Many Python listeners of one process blocked at once: each holds up only
its own subscriber. Each script runs in a child interpreter under a time
limit, since the fault is a stalled process."""
from dds_callback_scripts import PRELUDE, run

LISTENERS = 40

# Forty subscribers of one topic, each listener waiting for an event the main
# thread sets later; then a sample on another topic.
BLOCKED = PRELUDE + """
count = int(sys.argv[2])
release = threading.Event()
lock = threading.Lock()
entered = []
all_entered = threading.Event()
other_got = threading.Event()

def block(s, event):
    with lock:
        entered.append(1)
        if len(entered) == count:
            all_entered.set()
    release.wait()

subs = [subscriber("many") for _ in range(count)]
other = subscriber("other")
handles = [cls.staticSubscribeAsync(s, every, block) for s in subs]
handles.append(cls.staticSubscribeAsync(other, every, lambda s, e: other_got.set()))
many_pub, other_pub = publisher("many"), publisher("other")
publish(many_pub, 1)
print("all started", all_entered.wait(10.0), len(entered), flush=True)
publish(other_pub, 2)
print("other served", other_got.wait(10.0), flush=True)
release.set()
for h in handles:
    h.close()
for e in subs + [other, many_pub, other_pub]:
    e.close()
print("done", flush=True)
"""

# Forty listeners, all running at once, each send a request and wait for the
# answer of one responder listener.
ASKING = PRELUDE + """
count = int(sys.argv[2])
answers = [threading.Event() for _ in range(count)]
lock = threading.Lock()
entered = []
all_entered = threading.Event()
late = []
returned = threading.Semaphore(0)
request_pub, ask_pub = publisher("q"), publisher("ask")

def respond(s, event):
    answers[event.getData().getHQT_Interface_altAxis_status_status()].set()

def asker(i):
    def ask(s, event):
        with lock:
            entered.append(i)
            if len(entered) == count:
                all_entered.set()
        all_entered.wait(10.0)
        publish(request_pub, i)
        if not answers[i].wait(10.0):
            with lock:
                late.append(i)
        returned.release()
    return ask

requests = subscriber("q")
askers = [subscriber("ask") for _ in range(count)]
handles = [cls.staticSubscribeAsync(requests, every, respond)]
handles += [cls.staticSubscribeAsync(s, every, asker(i)) for i, s in enumerate(askers)]
publish(ask_pub, 0)
print("all started", all_entered.wait(10.0), flush=True)
print("returned", all(returned.acquire(timeout=20.0) for _ in range(count)), flush=True)
print("late", sorted(late), flush=True)
for h in handles:
    h.close()
for e in askers + [requests, request_pub, ask_pub]:
    e.close()
print("done", flush=True)
"""


def test_many_blocked_listeners_hold_up_no_other_subscriber(dds):
    assert run(BLOCKED, dds.uri("AltMeasurements"), str(LISTENERS)) == [
        "all started True %d" % LISTENERS, "other served True"]


def test_many_listeners_waiting_for_a_responder_all_get_their_answers(dds):
    assert run(ASKING, dds.uri("AltMeasurements"), str(LISTENERS)) == ["all started True", "returned True", "late []"]
