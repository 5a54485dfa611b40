"""Publishing, reading and subscribing from Python over the real YRK plug-in,
with a compiled program on the other end where it says so."""
import gc
import threading
import time

import pytest

import ModVorel
import pyqamapi
from conftest import all_events_filter, connect_to_peer, is_probe, publish_probes, start_peer
from vorel_catalogue import double_of, fill, parse_text, same_as_text, values_of

Vorel = ModVorel.Vorel
CROSS_PROCESS_TYPES = ["AltAz", "PresetArgs", "AltSv", "AltForwardCommandParam", "TrackTarget"]


def published(publisher, count, first_seed=1, type_name="AltAz"):
    samples = []
    for seed in range(first_seed, first_seed + count):
        sample = publisher.createDataEntity()
        fill(sample, type_name, seed)
        publisher.publishWithTimestamp(1000.0 + seed, sample, 2.0)
        samples.append(sample)
    return samples


def wait_until(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return condition()


@pytest.mark.parametrize("type_name", CROSS_PROCESS_TYPES)
def test_a_compiled_publisher_reaches_a_python_subscriber(entities, uri, qam, type_name):
    subscriber = entities.subscriber(type_name, uri)
    peer = start_peer("publish", type_name, uri, 3)
    f = all_events_filter(type_name)
    assert wait_until(lambda: subscriber.readDataEvents(f, 0, 0.05), timeout=20.0)
    peer.stdin.write("go\n")  # a probe arrived: the real samples will too
    peer.stdin.flush()
    events = []
    assert wait_until(lambda: events.extend(e for e in subscriber.readDataEvents(f, 1, 0.05) if not is_probe(e))
                      or len(events) >= 3, timeout=20.0)
    _, errors = peer.communicate(timeout=30)
    assert peer.returncode == 0, errors
    assert [e.getSourceTimestamp() for e in events] == [1001.0, 1002.0, 1003.0]
    expected = getattr(Vorel, type_name).staticCreateDataEntity(qam)
    for seed, event in enumerate(events, start=1):
        fill(expected, type_name, seed)
        assert values_of(event.getData(), type_name) == values_of(expected, type_name)


@pytest.mark.parametrize("type_name", CROSS_PROCESS_TYPES)
def test_a_python_publisher_reaches_a_compiled_subscriber(entities, uri, type_name):
    peer = start_peer("subscribe", type_name, uri, 3, 20000)
    assert peer.stdout.readline().strip() == "ready"
    publisher = entities.publisher(type_name, uri)
    connect_to_peer(publisher, type_name, peer)
    samples = published(publisher, 3, type_name=type_name)
    output, errors = peer.communicate(timeout=30)
    assert peer.returncode == 0, errors
    lines = output.strip().split("\n")
    assert len(lines) == 3
    for seed, (line, sample) in enumerate(zip(lines, samples), start=1):
        timestamp, text = line.split(" ", 1)
        assert float(timestamp) == 1000.0 + seed
        assert same_as_text(values_of(sample, type_name), parse_text(text)), (line, values_of(sample, type_name))


def test_read_data_events_returns_at_the_count_or_the_timeout(entities, uri):
    publisher, subscriber = entities.pair("AltAz", uri)
    f = all_events_filter("AltAz")
    published(publisher, 3)
    start = time.monotonic()
    events = subscriber.readDataEvents(f, 2, 10.0)
    assert len(events) == 2 and time.monotonic() - start < 5.0
    assert [e.getSourceTimestamp() for e in events] == [1001.0, 1002.0]
    events = subscriber.readDataEvents(f, 0, 10.0)
    assert [e.getSourceTimestamp() for e in events] == [1003.0]
    start = time.monotonic()
    assert subscriber.readDataEvents(f, 0, 0.4) == []
    assert 0.35 <= time.monotonic() - start < 5.0
    assert subscriber.readDataEvents(f, 0, 0.0) == []


def test_reads_and_loans(entities, uri):
    publisher, subscriber = entities.pair("AltAz", uri)
    samples = published(publisher, 3)
    taken = []
    assert wait_until(lambda: taken.extend(subscriber.read(0)) or len(taken) == 3)
    assert [values_of(v, "AltAz") for v in taken] == [values_of(s, "AltAz") for s in samples]
    assert subscriber.read(0) == [] and subscriber.loanedRead() is None
    published(publisher, 1, first_seed=9)
    loans = []
    assert wait_until(lambda: loans.append(subscriber.loanedRead()) or loans[-1] is not None)
    view = loans[-1].getData()
    assert type(view) is Vorel.AltAz
    loans[-1].close()
    del loans[:]
    gc.collect()
    # The view shares its loan: the sample stays readable after the loan's
    # Python object is gone.
    assert view.getAlt() == double_of(9, 0)


def test_an_event_and_its_data(entities, uri):
    publisher, subscriber = entities.pair("AltAz", uri)
    sample = publisher.createDataEntity()
    fill(sample, "AltAz", 1)
    publisher.publish(sample, 2.0)
    (event,) = subscriber.readDataEvents(all_events_filter("AltAz"), 1, 10.0)
    assert event.hasValidData() is True
    assert event.getInstanceState() == pyqamapi.InstanceState.ALIVE == event.state
    # The first probe that connecting read was the instance's first sample.
    assert entities.probes[0].getInstanceEvent() == pyqamapi.InstanceEvent.FIRST_SAMPLE
    assert event.getInstanceEvent() == pyqamapi.InstanceEvent.NEXT_SAMPLE == event.event
    assert event.getSourceTimestamp() == event.sourceTimestamp > 0
    data = event.getData()
    data.setAlt(4.5)
    assert event.data.getAlt() == 4.5
    del event
    gc.collect()
    assert data.getAlt() == 4.5


def test_poll_calls_back_on_the_polling_thread(entities, uri):
    publisher, subscriber = entities.pair("AltAz", uri)
    seen = []

    def callback(s, event):
        seen.append((threading.get_ident(), event.getData().getAlt()))
        if len(seen) == 2:
            raise ValueError("dropped by poll")

    entities.keep(Vorel.AltAz.staticSubscribe(subscriber, all_events_filter("AltAz"), callback))
    samples = published(publisher, 3)
    delivered = 0
    deadline = time.monotonic() + 10
    while delivered < 3 and time.monotonic() < deadline:
        delivered += subscriber.poll(0, 0.5)
    assert delivered == 3
    assert seen == [(threading.get_ident(), s.getAlt()) for s in samples]
    with pytest.raises(RuntimeError, match="^filter intersection$"):
        Vorel.AltAz.staticSubscribe(subscriber, all_events_filter("AltAz"), callback)


def test_a_new_listener_takes_the_queued_events_before_its_subscribe_returns(entities, uri):
    publisher, subscriber = entities.pair("AltAz", uri)
    f = all_events_filter("AltAz")
    # A notifier tells of the arrivals and leaves the events queued.
    arrived = []
    entities.keep(Vorel.AltAz.staticSubscribeAsyncNotifier(subscriber, f, lambda s: arrived.append(s)))
    published(publisher, 2)
    assert wait_until(lambda: len(arrived) == 2)
    assert type(arrived[0]) is Vorel.AltAzSubscriber
    me = threading.get_ident()
    listened = []
    entities.keep(Vorel.AltAz.staticSubscribeAsync(
        subscriber, f, lambda s, e: listened.append((threading.get_ident(), e.getSourceTimestamp()))))
    assert listened == [(me, 1001.0), (me, 1002.0)]
    assert subscriber.readDataEvents(f, 0, 0.0) == []


def test_a_notifier_is_called_once_for_events_already_queued(entities, uri):
    publisher, subscriber = entities.pair("AltAz", uri)
    f = all_events_filter("AltAz")
    # Let both events arrive and stay queued (a notifier does not take them).
    # The probe is called once for whatever is queued when it subscribes and
    # once per later arrival, so the second sample is sent only after the
    # first is known to be queued: its arrival is then always a call of its own.
    probe = []
    published(publisher, 1)
    entities.keep(Vorel.AltAz.staticSubscribeAsyncNotifier(subscriber, f, lambda s: probe.append(1)))
    assert wait_until(lambda: len(probe) >= 1)
    published(publisher, 1, first_seed=2)
    assert wait_until(lambda: len(probe) >= 2)
    notified = []
    entities.keep(Vorel.AltAz.staticSubscribeAsyncNotifier(subscriber, f, lambda s: notified.append(1)))
    assert notified == [1]
    assert [e.getSourceTimestamp() for e in subscriber.readDataEvents(f, 0, 0.0)] == [1001.0, 1002.0]


def test_a_failing_listener_is_reported_and_keeps_receiving(entities, uri, capfd):
    publisher, subscriber = entities.pair("AltAz", uri)
    kept = []

    def listener(s, event):
        kept.append(event)
        if len(kept) == 1:
            raise ValueError("listener broke")

    entities.keep(Vorel.AltAz.staticSubscribeAsync(subscriber, all_events_filter("AltAz"), listener))
    samples = published(publisher, 2)
    assert wait_until(lambda: len(kept) == 2)
    assert "Exception occured in listener: ValueError: listener broke" in capfd.readouterr().err
    # The events a listener kept share their samples beyond the call.
    gc.collect()
    assert [e.getData().getAlt() for e in kept] == [s.getAlt() for s in samples]
    assert all(e.hasValidData() for e in kept)


def test_a_failing_notifier_is_reported_and_its_event_stays_queued(entities, uri, capfd):
    publisher, subscriber = entities.pair("AltAz", uri)
    calls = []

    def notifier(s):
        calls.append(s)
        if len(calls) == 1:
            raise KeyError("notifier broke")

    entities.keep(Vorel.AltAz.staticSubscribeAsyncNotifier(subscriber, all_events_filter("AltAz"), notifier))
    published(publisher, 2)
    assert wait_until(lambda: len(calls) == 2)
    assert "Exception occurred in notifier: KeyError: 'notifier broke'" in capfd.readouterr().err
    events = subscriber.readDataEvents(all_events_filter("AltAz"), 0, 2.0)
    assert [e.getSourceTimestamp() for e in events] == [1001.0, 1002.0]


def test_a_notifier_that_fails_on_queued_events_registers_nothing(entities, uri):
    publisher, subscriber = entities.pair("AltAz", uri)
    f = all_events_filter("AltAz")
    arrived = []
    entities.keep(Vorel.AltAz.staticSubscribeAsyncNotifier(subscriber, f, lambda s: arrived.append(1)))
    published(publisher, 1)
    assert wait_until(lambda: arrived == [1])
    calls = []

    def failing(s):
        calls.append(1)
        raise ArithmeticError("no")

    # An arrival goes to the first notifier of an order of no meaning: a
    # refused notifier left registered shows only where it comes first. Each
    # refusal is one more chance for that (one in refusals + 1 to miss).
    refusals = 10
    for _ in range(refusals):
        with pytest.raises(ArithmeticError, match="no"):
            Vorel.AltAz.staticSubscribeAsyncNotifier(subscriber, f, failing)
    published(publisher, 1, first_seed=2)
    assert wait_until(lambda: arrived == [1, 1])
    assert calls == [1] * refusals


def test_none_and_non_callables_are_refused(entities, uri):
    subscriber = entities.subscriber("AltAz", uri)
    f = all_events_filter("AltAz")
    for subscribe in [Vorel.AltAz.staticSubscribe, Vorel.AltAz.staticSubscribeAsync,
                      Vorel.AltAz.staticSubscribeAsyncNotifier]:
        for refused in [None, 5]:
            with pytest.raises(TypeError):
                subscribe(subscriber, f, refused)
        with pytest.raises(TypeError):
            subscribe(None, f, lambda *a: None)
        with pytest.raises(TypeError):
            subscribe(subscriber, None, lambda *a: None)


def test_dropping_a_handle_stops_the_listener(entities, uri):
    publisher, subscriber = entities.pair("AltAz", uri)
    seen = []
    handle = Vorel.AltAz.staticSubscribeAsync(subscriber, all_events_filter("AltAz"), lambda s, e: seen.append(1))
    published(publisher, 1)
    assert wait_until(lambda: seen == [1])
    del handle
    gc.collect()
    published(publisher, 1, first_seed=2)
    assert len(subscriber.readDataEvents(all_events_filter("AltAz"), 1, 10.0)) == 1
    assert seen == [1]


def test_closed_entities_say_so(entities, uri):
    publisher, subscriber = entities.pair("AltAz", uri)
    mrv = entities.mrv_subscriber("AltAz", uri)
    sample = publisher.createDataEntity()
    instance_publisher = publisher.createInstancePublisher(sample)
    instance_publisher.close()
    instance_publisher.close()
    for call in [lambda: instance_publisher.publish(sample, 1.0), instance_publisher.createDataEntity]:
        with pytest.raises(pyqamapi.IllegalStateException, match="^InstanceYrkPublisher closed$"):
            call()
    subscriber.close()
    subscriber.close()
    f = all_events_filter("AltAz")
    for call in [lambda: subscriber.read(0), lambda: subscriber.readInstance(sample),
                 lambda: subscriber.readInstanceValue(sample, sample), subscriber.loanedRead,
                 lambda: subscriber.loanedReadInstance(sample), lambda: subscriber.readDataEvents(f, 0, 0.0),
                 lambda: subscriber.poll(0, 0.0), subscriber.createDataEntity,
                 lambda: Vorel.AltAz.staticSubscribeAsync(subscriber, f, lambda s, e: None)]:
        with pytest.raises(pyqamapi.IllegalStateException, match="^Subscriber already closed$"):
            call()
    mrv.close()
    with pytest.raises(pyqamapi.IllegalStateException, match="^YrkMrvSubscriber already closed$"):
        mrv.readMostRecent(0.0)
    publisher.close()
    for call in [lambda: publisher.publish(sample, 1.0), publisher.createDataEntity,
                 lambda: publisher.createInstancePublisher(sample)]:
        with pytest.raises(pyqamapi.IllegalStateException, match="^Entity closed$"):
            call()


def test_an_instance_publisher_outlives_its_python_publisher(entities, uri):
    publisher, subscriber = entities.pair("AltAz", uri)
    instance = publisher.createDataEntity()
    fill(instance, "AltAz", 1)
    instance.setAz(3.5)
    instance_publisher = publisher.createInstancePublisher(instance)
    assert type(instance_publisher) is Vorel.AltAzInstancePublisher
    instance.setAz(9.0)
    assert instance_publisher.createDataEntity().getAz() == 3.5
    assert isinstance(publisher, Vorel.AltAzInstancePublisher)
    assert instance_publisher.getQam() is not None
    entities.items.remove(publisher)
    del publisher
    gc.collect()
    instance_publisher.publishWithTimestamp(77.0, instance, 2.0)
    (event,) = subscriber.readDataEvents(all_events_filter("AltAz"), 1, 10.0)
    assert event.getSourceTimestamp() == 77.0 and event.getData().getAz() == 9.0
    instance_publisher.close()


def test_read_most_recent_waits_the_whole_timeout(entities, uri):
    mrv = entities.mrv_subscriber("AltAz", uri)
    publisher = entities.publisher("AltAz", uri)
    publish_probes(publisher, "AltAz", lambda k: [v.getAlt() for v in mrv.readMostRecent(0.05)] == [double_of(0, 0)])
    published(publisher, 2)
    assert wait_until(lambda: [v.getAlt() for v in mrv.readMostRecent(0.0)] == [double_of(2, 0)])
    start = time.monotonic()
    latest = mrv.readMostRecent(0.5)
    assert time.monotonic() - start >= 0.45
    assert [v.getAlt() for v in latest] == [double_of(2, 0)]


def test_read_instance_value_fills_the_given_value(entities, uri):
    publisher, subscriber = entities.pair("AltAz", uri)
    instance = publisher.createDataEntity()
    result = publisher.createDataEntity()
    assert subscriber.readInstanceValue(instance, result) is False and result.getAlt() == 0.0
    with pytest.raises(TypeError):
        subscriber.readInstanceValue(instance, None)
