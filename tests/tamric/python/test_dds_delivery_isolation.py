"""Python callbacks that close another subscriber, from a listener or a poll,
or wait for another listener of the same process: the close returns, the
reply comes, and a blocked callback stops only its own reader; a handle closed
by such a callback and then again by the main thread is closed only once its
running callback has ended. Each script runs in a child interpreter under a
time limit, since the fault is a hang of the whole process."""
import pytest

from dds_callback_scripts import PRELUDE, run

# The listeners of A and B run at once (both wait at a barrier) and each
# closes the other's subscriber.
CLOSE_EACH_OTHER = PRELUDE + """
pub_a, pub_b = publisher("a"), publisher("b")
for round in range(3):
    sub_a, sub_b = subscriber("a"), subscriber("b")
    both = threading.Barrier(2, timeout=10.0)
    met, done = [], {"a": threading.Event(), "b": threading.Event()}

    def closing(name, other, both=both, met=met, done=done):
        def listener(s, event):
            if done[name].is_set():
                return
            try:
                both.wait()
                met.append(name)
            except threading.BrokenBarrierError:
                pass
            other.close()
            done[name].set()
        return listener
    handles = [cls.staticSubscribeAsync(sub_a, every, closing("a", sub_b)),
               cls.staticSubscribeAsync(sub_b, every, closing("b", sub_a))]
    publish(pub_a, round)
    publish(pub_b, round)
    print(round, done["a"].wait(20.0) and done["b"].wait(20.0), sorted(met), flush=True)
    for h in handles:
        h.close()
    sub_a.close()
    sub_b.close()
pub_a.close(); pub_b.close()
print("done", flush=True)
"""

# A poll's callback, on the main thread, closes A (or A's registration) while
# A's listener runs and subscribes on the polled subscriber, whose lock the
# poll holds; both wait at a barrier first.
POLL_ENDS_A_LISTENER = PRELUDE + """
way = sys.argv[2]
pub_a, pub_p = publisher("a"), publisher("p")
for round in range(3):
    sub_a, polled = subscriber("a"), subscriber("p")
    both = threading.Barrier(2, timeout=10.0)
    met, a_done, p_done, handles = [], threading.Event(), threading.Event(), {}

    def meet(name, both=both, met=met):
        try:
            both.wait()
            met.append(name)
        except threading.BrokenBarrierError:
            pass

    def on_a(s, event, polled=polled, a_done=a_done, meet=meet):
        if a_done.is_set():
            return
        meet("a")
        try:
            cls.staticSubscribeAsync(polled, every, lambda s, e: None).close()
        except Exception:
            pass  # it clashes with the poll's registration: any answer will do
        a_done.set()

    def on_p(s, event, sub_a=sub_a, p_done=p_done, meet=meet, handles=handles):
        if p_done.is_set():
            return
        meet("p")
        if way == "subscriber":
            sub_a.close()
        else:
            handles["a"].close()
        p_done.set()
    handles["a"] = cls.staticSubscribeAsync(sub_a, every, on_a)
    handles["p"] = cls.staticSubscribe(polled, every, on_p)
    publish(pub_p, round)
    publish(pub_a, round)
    polled.poll(1, 3.0)  # runs to its end: maxEvents bounds each take, not the call
    print(round, p_done.is_set() and a_done.wait(20.0), sorted(met), flush=True)
    for h in handles.values():
        h.close()
    sub_a.close()
    polled.close()
pub_a.close(); pub_p.close()
print("done", flush=True)
"""

# A's callback (a listener, or a poll's callback on a thread of the script)
# runs while B's listener closes A's subscription handle; the main thread then
# closes or drops that handle, and says whether A's callback had ended by then.
HANDLE_CLOSED_AGAIN = PRELUDE + """
served, ending = sys.argv[2], sys.argv[3]
sub_a, trigger = subscriber("a"), subscriber("t")
pub_a, pub_t = publisher("a"), publisher("t")
entered, let_go, finished, closed = threading.Event(), threading.Event(), threading.Event(), threading.Event()
handles = {}

def on_a(s, event):
    if entered.is_set():
        return
    entered.set()
    let_go.wait(2.0)
    finished.set()

def on_t(s, event):
    if closed.is_set():
        return
    handles["a"].close()
    closed.set()

if served == "poll":
    handles["a"] = cls.staticSubscribe(sub_a, every, on_a)
    polling = threading.Thread(target=lambda: sub_a.poll(1, 10.0))
    polling.start()
else:
    handles["a"] = cls.staticSubscribeAsync(sub_a, every, on_a)
handles["t"] = cls.staticSubscribeAsync(trigger, every, on_t)
publish(pub_a, 1)
entered.wait(20.0)
publish(pub_t, 2)
closed.wait(20.0)
if ending == "close":
    handles["a"].close()
else:
    del handles["a"]
print(finished.is_set(), flush=True)
let_go.set()
finished.wait(20.0)
handles["t"].close()
sub_a.close()
if served == "poll":
    polling.join()
for e in (trigger, pub_a, pub_t):
    e.close()
print("done", flush=True)
"""

# A listener triggered in the process sends a request and waits for the
# responder's reply, by readDataEvents or by an event the responder sets.
REQUEST_REPLY = PRELUDE + """
way = sys.argv[2]
triggers, requests, replies = subscriber("t"), subscriber("q"), subscriber("r")
trigger_pub, request_pub, reply_pub = publisher("t"), publisher("q"), publisher("r")
answered = threading.Event()
outcome = []
finished = threading.Event()

def respond(s, event):
    publish(reply_pub, 2)
    answered.set()

def ask(s, event):
    publish(request_pub, 1)
    if way == "readDataEvents":
        outcome.append(len(replies.readDataEvents(every, 1, 10.0)) == 1)
    else:
        outcome.append(answered.wait(10.0))
    finished.set()

handles = [cls.staticSubscribeAsync(requests, every, respond), cls.staticSubscribeAsync(triggers, every, ask)]
publish(trigger_pub, 0)
print(finished.wait(20.0) and outcome == [True], outcome, flush=True)
for h in handles:
    h.close()
for e in (triggers, requests, replies, trigger_pub, request_pub, reply_pub):
    e.close()
print("done", flush=True)
"""


def test_listeners_running_at_once_that_close_each_others_subscriber_both_return(dds):
    assert run(CLOSE_EACH_OTHER, dds.uri("AltMeasurements")) == ["%d True ['a', 'b']" % r for r in range(3)]


@pytest.mark.parametrize("way", ["subscriber", "registration"])
def test_a_poll_callback_ending_a_listener_that_subscribes_on_the_polled_subscriber_returns(dds, way):
    assert run(POLL_ENDS_A_LISTENER, dds.uri("AltMeasurements"), way) == [
        "%d True ['a', 'p']" % r for r in range(3)]


@pytest.mark.parametrize("way", ["readDataEvents", "event"])
def test_a_listener_waiting_for_another_listener_of_the_process_gets_its_reply(dds, way):
    assert run(REQUEST_REPLY, dds.uri("AltMeasurements"), way) == ["True [True]"]


@pytest.mark.parametrize("served", ["listener", "poll"])
@pytest.mark.parametrize("ending", ["close", "del"])
def test_a_handles_close_after_a_callbacks_close_returns_once_the_running_callback_has_ended(dds, served, ending):
    assert run(HANDLE_CLOSED_AGAIN, dds.uri("AltMeasurements"), served, ending) == ["True"]
