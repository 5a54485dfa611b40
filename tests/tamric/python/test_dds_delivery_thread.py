"""Python callbacks that publish to topics read in the same process, or let go
of the last owner of their own subscriber, while Fast DDS's thread delivers
to them: every publish returns, every sample arrives once, and later
subscribers are still served. Each script runs in a child interpreter under a
time limit, since the fault is a hang of the whole process."""
import pytest

from dds_callback_scripts import PRELUDE, run

COMMON = PRELUDE + """
def number(event):
    return event.data.getHQT_Interface_altAxis_status_status()

received = []
lock = threading.Lock()

def note(n):
    with lock:
        received.append(n)

def wait_for(count, limit=20.0):
    end = threading.Event()
    for _ in range(int(limit / 0.02)):
        with lock:
            if len(received) >= count:
                break
        end.wait(0.02)
    end.wait(0.1)
    with lock:
        return sorted(received)
"""

ECHO = COMMON + """
sub = subscriber("")
pub = publisher("")

def echo(s, event):
    n = number(event)
    note(n)
    if n < 5:
        publish(pub, n + 1)

handle = cls.staticSubscribeAsync(sub, every, echo)
publish(pub, 1)
print(wait_for(5) == [1, 2, 3, 4, 5], wait_for(5))
handle.close(); pub.close(); sub.close()
print("done", flush=True)
"""

RELAY = COMMON + """
HOPS = 100
subs = {k: subscriber(k) for k in "ab"}
pubs = {k: publisher(k) for k in "ab"}

def relay_to(target):
    def listener(s, event):
        n = number(event)
        note(n)
        if n % 1000 < HOPS - 1:
            publish(pubs[target], n + 1)
    return listener

handles = [cls.staticSubscribeAsync(subs["a"], every, relay_to("b")),
           cls.staticSubscribeAsync(subs["b"], every, relay_to("a"))]
go = threading.Barrier(2)

def start(key, first):
    go.wait()
    publish(pubs[key], first)

threads = [threading.Thread(target=start, args=("a", 1000)), threading.Thread(target=start, args=("b", 2000))]
for t in threads:
    t.start()
for t in threads:
    t.join()
expected = list(range(1000, 1000 + HOPS)) + list(range(2000, 2000 + HOPS))
got = wait_for(len(expected))
print(got == expected, len(got))
for h in handles:
    h.close()
for e in list(pubs.values()) + list(subs.values()):
    e.close()
print("done", flush=True)
"""

# The application keeps only what each way of letting go needs; a listener
# lets go of its subscriber's last owner on its first sample.
LAST_OWNER = COMMON + """
way = sys.argv[2]
pub = publisher("")

class App:
    def __init__(self, got):
        self.got = got
        self.sub = subscriber("")
        self.handle = cls.staticSubscribeAsync(self.sub, every, self.on)

    def on(self, s, event):
        if way == "handle_none":
            self.sub = None
            self.handle = None
        else:
            try:
                self.sub.close()
            except pyqamapi.IllegalStateException:
                pass
            self.handle.close()
            self.sub = None
        self.got.set()

for round in range(10):
    got = threading.Event()
    if way == "holder_pop":
        holder = {}
        sub = subscriber("")

        def listener(s, event, holder=holder, got=got):
            holder.pop("h", None)
            got.set()
        holder["h"] = cls.staticSubscribeAsync(sub, every, listener)
        del sub
    else:
        App(got)
    for _ in range(200):
        publish(pub, round)
        if got.wait(0.05):
            break
    print(round, got.is_set(), flush=True)
pub.close()
print("done", flush=True)
"""


def test_a_listener_publishing_to_its_own_topic_gets_every_sample(dds):
    assert run(ECHO, dds.uri("AltMeasurements"))[0].startswith("True")


def test_two_listeners_relaying_from_two_threads_get_every_sample(dds):
    assert run(RELAY, dds.uri("AltMeasurements")) == ["True 200"]


@pytest.mark.parametrize("way", ["holder_pop", "handle_none", "close_refused_then_handle_closed"])
def test_a_listener_letting_go_of_its_subscribers_last_owner_leaves_later_subscribers_served(dds, way):
    assert run(LAST_OWNER, dds.uri("AltMeasurements"), way) == ["%d True" % r for r in range(10)]
