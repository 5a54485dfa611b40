"""Python callbacks that close another subscriber or wait for another listener
of the same process: the close returns, the reply comes, and a blocked
callback stops only its own reader. Each script runs in a child interpreter
under a time limit, since the fault is a hang of the whole process."""
import pytest

from dds_callback_scripts import PRELUDE, run

# On its first sample B's listener closes A, whose delivery was published
# after B's and still waits.
CLOSE_OTHER = PRELUDE + """
pub_a, pub_b = publisher("a"), publisher("b")
for round in range(5):
    sub_a, sub_b = subscriber("a"), subscriber("b")
    closed = threading.Event()

    def close_a(s, event, sub_a=sub_a, closed=closed):
        if not closed.is_set():
            sub_a.close()
            closed.set()
    handles = [cls.staticSubscribeAsync(sub_a, every, lambda s, e: None),
               cls.staticSubscribeAsync(sub_b, every, close_a)]
    publish(pub_b, round)
    publish(pub_a, round)
    print(round, closed.wait(10.0), flush=True)
    for h in handles:
        h.close()
    sub_b.close()
pub_a.close(); pub_b.close()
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


def test_a_listener_closing_another_subscriber_whose_delivery_waits_returns(dds):
    assert run(CLOSE_OTHER, dds.uri("AltMeasurements")) == ["%d True" % r for r in range(5)]


@pytest.mark.parametrize("way", ["readDataEvents", "event"])
def test_a_listener_waiting_for_another_listener_of_the_process_gets_its_reply(dds, way):
    assert run(REQUEST_REPLY, dds.uri("AltMeasurements"), way) == ["True [True]"]
