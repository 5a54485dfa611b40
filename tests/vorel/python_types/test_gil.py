"""The interpreter lock: other Python threads run while a member waits in the
middleware, and no member waits for a subscriber or the YRK core while it
holds the lock that a listener on the event thread needs."""
import gc
import threading
import time

import pytest

import ModVorel
import pyqamapi
import qamfake
from conftest import all_events_filter
from qam_pytest import free_port
from vorel_catalogue import fill

Vorel = ModVorel.Vorel


def test_the_ticker_runs_while_members_wait(entities, uri, ticker):
    publisher, subscriber = entities.pair("AltAz", uri)
    mrv = entities.mrv_subscriber("AltAz", uri)
    f = all_events_filter("AltAz")
    for call in [lambda: subscriber.readDataEvents(f, 1, 0.5), lambda: subscriber.poll(0, 0.5),
                 lambda: mrv.readMostRecent(0.5)]:
        ticks, _ = ticker.during(call)
        assert ticks >= 10


def test_the_ticker_runs_while_the_core_creates_an_entity(factory, ticker):
    fake = qamfake.instance()
    fake.reset()
    fake.block()
    calls = [lambda: Vorel.AltAz.staticGetSubscriber(factory, "fake://host/gil", pyqamapi.PsQoSList(), {}),
             lambda: Vorel.AltAz.staticGetPublisher(factory, "fake://host/gil", pyqamapi.PsQoSList(), {}),
             lambda: Vorel.AltAz.staticGetMrvSubscriber(factory, "fake://host/gil", pyqamapi.PsQoSList(), {})]
    try:
        for entered, call in enumerate(calls, start=1):
            results = []
            caller = threading.Thread(target=lambda: results.append(call()))
            caller.start()
            assert fake.waitEntered(entered, 5.0)
            before = ticker.ticks
            time.sleep(0.3)
            assert ticker.ticks - before >= 10
            fake.release()
            caller.join(5.0)
            assert results == [None]
            fake.block()
    finally:
        fake.reset()


class SleepingListener:
    """A listener that sleeps a second in Python on the YRK core's only event
    thread: meanwhile the core waits for the listener, and once the sleep
    ends, the listener waits for the interpreter lock. A member that waits
    for the core with the lock held is then bounded only by the core's own
    five-second give-up, or never returns."""

    def __init__(self, entities, uri):
        self.publisher, self.subscriber = entities.pair("AltAz", uri)
        self.entered = threading.Event()
        entities.keep(Vorel.AltAz.staticSubscribeAsync(self.subscriber, all_events_filter("AltAz"), self.sleepy))
        self.seed = 0

    def sleepy(self, s, event):
        self.entered.set()
        time.sleep(1.0)

    def during(self, action):
        self.seed += 1
        self.entered.clear()
        sample = self.publisher.createDataEntity()
        fill(sample, "AltAz", self.seed)
        self.publisher.publishWithTimestamp(float(self.seed), sample, 2.0)
        assert self.entered.wait(10.0)
        start = time.monotonic()
        action()
        # Bounded by the listener's second, not by a five-second wait.
        assert time.monotonic() - start < 4.0


def test_subscribing_creating_dropping_and_closing_while_a_listener_sleeps(entities, uri):
    sleeping = SleepingListener(entities, uri)
    subscriber = sleeping.subscriber
    # A second subscription that takes no live sample from the sleeper.
    not_alive = all_events_filter("AltAz").setInstanceState(pyqamapi.InstanceState.NOT_ALIVE)
    second = []
    sleeping.during(lambda: second.append(Vorel.AltAz.staticSubscribeAsync(subscriber, not_alive, lambda s, e: None)))
    other_uri = uri.replace("pytypes", "pytypes-other")
    sleeping.during(lambda: entities.subscriber("AltAz", other_uri))

    def drop():
        second.clear()
        gc.collect()

    sleeping.during(drop)
    sleeping.during(subscriber.close)


# Entities whose close waits for the core's confirmation, made before the
# listener sleeps: (name, maker from the registry and a URI of their own).
# (Deleting one does not wait: the core is told and not waited for.)
ENTITIES = [
    ("publisher", lambda entities, uri: entities.publisher("AltAz", uri)),
    ("mrv subscriber", lambda entities, uri: entities.mrv_subscriber("AltAz", uri)),
]


@pytest.mark.parametrize("name,make", ENTITIES, ids=[n for n, _ in ENTITIES])
def test_publishers_and_mrv_subscribers_close_while_a_listener_sleeps(entities, uri, name, make):
    sleeping = SleepingListener(entities, uri)
    closed = make(entities, "yrk://127.0.0.1:%d/pytypes/closing" % free_port())
    sleeping.during(closed.close)
