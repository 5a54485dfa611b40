"""Other Python threads run while a call waits in the middleware, and no
Python thread waits for a subscriber with the interpreter lock held while a
listener waits for it."""
import gc
import threading
import time

import pytest

import pyqamapi
import tamric_support as ts

TYPE = "M5PosMeasurements"


def waits(endpoint, keep):
    """(name, call that waits about 0.3 s in the middleware)"""
    cls = ts.cls(TYPE)
    uri = endpoint.uri(TYPE)
    props = endpoint.properties
    sub = keep(cls.staticGetSubscriber(endpoint.factory, uri, pyqamapi.PsQoSList(), props))
    mrv = keep(cls.staticGetMrvSubscriber(endpoint.factory, uri, pyqamapi.PsQoSList(), props))
    # No instance goes away here, so the read waits its whole timeout even
    # where the middleware reports initial values (OPC UA).
    gone = cls.staticGetDataEventFilter().setInstanceEvents({pyqamapi.InstanceEvent.INSTANCE_GONE})
    return [
        ("readMostRecent", lambda: mrv.readMostRecent(0.3)),
        ("readDataEvents", lambda: sub.readDataEvents(gone, 1, 0.3)),
        ("poll", lambda: sub.poll(1, 0.3)),
    ]


@pytest.mark.parametrize("middleware", ["dds", "opcua"])
@pytest.mark.parametrize("name", ["readMostRecent", "readDataEvents", "poll"])
def test_ticker_runs_while_a_read_waits(request, closing, ticker, middleware, name):
    call = dict(waits(request.getfixturevalue(middleware), closing))[name]
    started = time.monotonic()
    ticks, _ = ticker.during(call)
    assert time.monotonic() - started >= 0.25
    assert ticks > 10, ticks


def test_ticker_runs_while_a_publish_waits(opcua, closing, ticker):
    # The test server stalls on every write of this node.
    cls = ts.cls(TYPE)
    assert len(ts.CATALOGUE[TYPE]) == 1 and ts.CATALOGUE[TYPE][0].kind == "DOUBLE"
    uri = opcua.endpoint + "?node=ns=1;s=Slow.double"
    pub = closing(cls.staticGetPublisher(opcua.factory, uri, pyqamapi.PsQoSList(), opcua.properties))
    data = pub.createDataEntity()
    started = time.monotonic()
    ticks, _ = ticker.during(lambda: pub.publish(data, 10.0))
    assert time.monotonic() - started >= 1.0
    assert ticks > 100, ticks


class SleepingListener:
    """A subscriber whose listener sleeps in Python on the middleware's
    thread; then the middleware holds the subscriber's locks and, once the
    sleep ends, waits for the interpreter lock."""

    def __init__(self, endpoint, keep):
        self.cls = ts.cls(TYPE)
        uri = endpoint.uri(TYPE)
        self.sub = keep(self.cls.staticGetSubscriber(endpoint.factory, uri, pyqamapi.PsQoSList(), endpoint.properties))
        self.entered = threading.Event()
        self.finished = threading.Event()
        self.handle = keep(self.cls.staticSubscribeAsync(self.sub, self.only(pyqamapi.InstanceEvent.FIRST_SAMPLE,
                                                                            pyqamapi.InstanceEvent.NEXT_SAMPLE),
                                                         self.listener))
        self.pub = keep(self.cls.staticGetPublisher(endpoint.factory, uri, pyqamapi.PsQoSList(), endpoint.properties))

    def only(self, *events):
        return self.cls.staticGetDataEventFilter().setInstanceEvents(set(events))

    def listener(self, s, e):
        if e.data is None or ts.CATALOGUE[TYPE][0].get(e.data) != 1.5:
            return  # OPC UA's initial values
        self.entered.set()
        time.sleep(1.0)
        self.finished.set()

    def start(self):
        data = self.pub.createDataEntity()
        ts.CATALOGUE[TYPE][0].set(data, 1.5)
        self.pub.publish(data, 2.0)
        assert self.entered.wait(20)


@pytest.mark.parametrize("middleware", ["dds", "opcua"])
def test_closing_a_subscriber_while_its_listener_sleeps(request, closing, middleware):
    s = SleepingListener(request.getfixturevalue(middleware), closing)
    s.start()
    s.sub.close()  # waits for the listener, which needs the interpreter lock to finish
    assert s.finished.wait(20)


@pytest.mark.parametrize("middleware", ["dds", "opcua"])
def test_subscribing_while_a_listener_sleeps(request, closing, middleware):
    s = SleepingListener(request.getfixturevalue(middleware), closing)
    s.start()
    gone = s.only(pyqamapi.InstanceEvent.INSTANCE_GONE)
    closing(s.cls.staticSubscribeAsyncNotifier(s.sub, gone, lambda sub: None))
    assert s.finished.wait(20)


def test_dropping_a_subscriber_while_its_listener_sleeps(dds):
    # Not kept by the closing fixture: the last references go here.
    s = SleepingListener(dds, lambda x: x)
    s.start()
    del s.sub, s.handle  # the subscriber is deleted without the interpreter lock
    gc.collect()
    assert s.finished.wait(20)
    s.pub.close()
