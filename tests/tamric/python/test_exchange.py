"""Every measurement type end to end through the real plug-ins, with a
compiled application at the other end: a C++ publisher process to Python
subscribers reading in each of their five ways, and Python publishers to a
C++ subscriber process. Every field carries a value of its own."""
import math
import threading
import time

import pytest

import pyqamapi
import tamric_support as ts

def source_time():
    """A source time that is exact in a double and in both middlewares' time
    stamps, and just ahead of now: a sample older than what a subscriber
    already holds (OPC UA's initial values carry the server's time) is
    stale."""
    return math.floor(time.time()) + 1.25


@pytest.fixture(params=["dds", "opcua"])
def endpoint(request):
    return request.getfixturevalue(request.param)


class Receivers:
    """The five ways Python receives a type, all on one topic."""

    def __init__(self, endpoint, type_name, uri, keep):
        cls = ts.cls(type_name)
        self.type_name = type_name
        props = endpoint.properties
        any_event = cls.staticGetDataEventFilter()
        self.reader = keep(cls.staticGetSubscriber(endpoint.factory, uri, pyqamapi.PsQoSList(), props))
        self.filter = any_event

        self.listened = []
        self.listening = keep(cls.staticGetSubscriber(endpoint.factory, pyqamapi.Uri(uri), pyqamapi.PsQoSList(), props))

        def listener(subscriber, event):
            self.listened.append((type(subscriber).__name__, event.getData(), threading.get_ident()))
        self.listen_handle = keep(cls.staticSubscribeAsync(self.listening, any_event, listener))

        self.notified = threading.Event()
        self.notifying = keep(cls.staticGetSubscriber(endpoint.factory, uri, pyqamapi.PsQoSList(), props))
        self.notify_args = []

        def notifier(*args):
            self.notify_args.append(tuple(type(a).__name__ for a in args))
            self.notified.set()
        self.notify_handle = keep(cls.staticSubscribeAsyncNotifier(self.notifying, any_event, notifier))

        self.polled = []
        self.polling = keep(cls.staticGetSubscriber(endpoint.factory, uri, pyqamapi.PsQoSList(), props))
        self.poll_threads = set()

        def polled(subscriber, event):
            self.poll_threads.add(threading.get_ident())
            self.polled.append(event.data)
        self.poll_handle = keep(cls.staticSubscribe(self.polling, any_event, polled))

        self.mrv = keep(cls.staticGetMrvSubscriber(endpoint.factory, uri, pyqamapi.PsQoSList(), props))


@pytest.mark.parametrize("type_name", ts.TYPES)
def test_cpp_publisher_to_python_subscribers(endpoint, closing, type_name):
    # A middleware may first report what it held before the peer published
    # (OPC UA reports the nodes' values when it starts monitoring them): each
    # receiver waits for the peer's values.
    uri = endpoint.uri(type_name)
    rx = Receivers(endpoint, type_name, uri, closing)
    sent_at = source_time()
    peer = closing(ts.Peer("publish", uri, type_name, "--timestamp=%r" % sent_at,
                           *["%s=%s" % kv for kv in endpoint.properties.items()]))
    want = ts.expected(type_name)
    data_type = ts.cls(type_name)
    is_sent = lambda data: data is not None and ts.values(data, type_name) == want

    def read_event():
        for event in rx.reader.readDataEvents(rx.filter, 1, 0.5):
            if event.hasValidData() and is_sent(event.getData()):
                return event
    event = ts.wait_until(read_event, interval=0)
    assert event, "no sample reached readDataEvents"
    assert type(event.data) is data_type and event.data is event.getData()
    assert event.getSourceTimestamp() == sent_at == event.sourceTimestamp

    assert ts.wait_until(lambda: any(is_sent(data) for _, data, _ in rx.listened)), rx.listened
    assert {subscriber_class for subscriber_class, _, _ in rx.listened} == {type_name + "Subscriber"}
    # the peer's samples come on a thread of the middleware
    assert threading.get_ident() not in {thread for _, data, thread in rx.listened if is_sent(data)}

    assert rx.notified.wait(20)
    assert set(rx.notify_args) == {(type_name + "Subscriber",)}
    # the notified samples stay readable
    assert ts.wait_until(lambda: any(is_sent(e.data) for e in rx.notifying.readDataEvents(rx.filter, 0, 0.2)))

    assert ts.wait_until(lambda: rx.polling.poll(0, 0.2) >= 0 and any(is_sent(d) for d in rx.polled))
    assert rx.poll_threads == {threading.get_ident()}

    latest = ts.wait_until(lambda: [x for x in rx.mrv.readMostRecent(0.0) if is_sent(x)])
    assert latest and type(latest[0]) is data_type
    peer.stop()


@pytest.mark.parametrize("type_name", ts.TYPES)
def test_python_publisher_to_cpp_subscriber(endpoint, closing, type_name):
    uri = endpoint.uri(type_name)
    peer = closing(ts.Peer("subscribe", uri, type_name, *["%s=%s" % kv for kv in endpoint.properties.items()]))
    cls = ts.cls(type_name)
    publisher = closing(cls.staticGetPublisher(endpoint.factory, uri, pyqamapi.PsQoSList(), endpoint.properties))
    data = ts.fill(publisher.createDataEntity(), type_name)
    done = []

    def result():
        done.append(peer.result())

    reader = threading.Thread(target=result)
    reader.start()
    sent_at = source_time()
    while reader.is_alive():
        publisher.publishWithTimestamp(sent_at, data, 1.0)
        reader.join(0.05)
    timestamp, got, rest = ts.parse_peer_line(done[0], type_name)
    assert (timestamp, got, rest) == (sent_at, ts.expected(type_name), {})
