"""The interpreter lock: other Python threads run while a member waits in the
middleware, and no member waits for a subscriber or the YRK core while it
holds the lock that a listener on the event thread needs."""
import gc
import threading
import time

import ModVorel
import pyqamapi
import qamfake
from conftest import all_events_filter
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


def test_subscribing_creating_dropping_and_closing_while_a_listener_sleeps(entities, uri, factory):
    publisher, subscriber = entities.pair("AltAz", uri)
    f = all_events_filter("AltAz")
    entered = threading.Event()

    def sleepy(s, event):
        entered.set()
        time.sleep(1.0)

    handle = Vorel.AltAz.staticSubscribeAsync(subscriber, f, sleepy)
    entities.keep(handle)

    def while_the_listener_sleeps(action, seed):
        entered.clear()
        sample = publisher.createDataEntity()
        fill(sample, "AltAz", seed)
        publisher.publishWithTimestamp(float(seed), sample, 2.0)
        assert entered.wait(10.0)
        start = time.monotonic()
        action()
        # Bounded by the listener's second, not by a five-second wait.
        assert time.monotonic() - start < 4.0

    # A second subscription that takes no live sample from the sleeper.
    not_alive = all_events_filter("AltAz").setInstanceState(pyqamapi.InstanceState.NOT_ALIVE)
    second = []
    while_the_listener_sleeps(
        lambda: second.append(Vorel.AltAz.staticSubscribeAsync(subscriber, not_alive, lambda s, e: None)), 1)
    other_uri = uri.replace("pytypes", "pytypes-other")
    while_the_listener_sleeps(lambda: entities.subscriber("AltAz", other_uri), 2)

    def drop():
        second.clear()
        gc.collect()

    while_the_listener_sleeps(drop, 3)
    while_the_listener_sleeps(subscriber.close, 4)
