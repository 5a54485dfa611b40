"""What only the OPC UA middleware shows: its subscriber queue offers the
events already queued to a new asynchronous subscription on the subscribing
thread, and a second close is refused."""
import threading

import pytest

import pyqamapi
import tamric_support as ts

TYPE = "PowerMeasurements"


def test_second_close_raises(opcua, closing):
    cls = ts.cls(TYPE)
    sub = closing(cls.staticGetSubscriber(opcua.factory, opcua.uri(TYPE), pyqamapi.PsQoSList(), opcua.properties))
    sub.close()
    with pytest.raises(pyqamapi.IllegalStateException) as raised:
        sub.close()
    assert str(raised.value) == "Entity closed. Uri:" + opcua.uri(TYPE)
    with pytest.raises(pyqamapi.IllegalStateException) as raised:
        sub.read(0)
    assert str(raised.value) == "Subscriber already closed"


def test_queued_samples_go_to_a_new_subscription_on_the_subscribing_thread(opcua, closing):
    cls = ts.cls(TYPE)
    uri = opcua.uri(TYPE)
    everything = cls.staticGetDataEventFilter()
    sub = closing(cls.staticGetSubscriber(opcua.factory, uri, pyqamapi.PsQoSList(), opcua.properties))
    pub = closing(cls.staticGetPublisher(opcua.factory, uri, pyqamapi.PsQoSList(), opcua.properties))
    field = ts.CATALOGUE[TYPE][0]

    # A notifier learns of the arrivals and leaves the events queued. The
    # node's value before any write arrives first, so that each later arrival
    # is that of the write it follows.
    arrived = []
    watch = cls.staticSubscribeAsyncNotifier(sub, everything, lambda s: arrived.append(1))
    assert ts.wait_until(lambda: arrived)
    for value in (1.5, 2.5):
        data = pub.createDataEntity()
        field.set(data, value)
        count = len(arrived)
        pub.publish(data, 2.0)
        assert ts.wait_until(lambda: len(arrived) > count)
    watch.close()

    me = threading.get_ident()
    notified = []
    handle = cls.staticSubscribeAsyncNotifier(sub, everything, lambda s: notified.append(threading.get_ident()))
    assert notified == [me]  # once, for all that is queued, before the call returns
    handle.close()

    taken = []
    handle = closing(cls.staticSubscribeAsync(
        sub, everything, lambda s, e: taken.append((threading.get_ident(), field.get(e.data)))))
    assert taken and {thread for thread, _ in taken} == {me}
    assert taken[-1][1] == 2.5
    assert sub.readDataEvents(everything, 0, 0.0) == []  # the listener took them
    handle.close()


def test_a_wrongly_typed_value_is_an_event_without_valid_data(opcua, closing):
    # The test server's node holds an Int32 where the type has a double.
    cls = ts.cls(TYPE)
    uri = opcua.endpoint + "?node=ns=1;s=Wrong.int32"
    sub = closing(cls.staticGetSubscriber(opcua.factory, uri, pyqamapi.PsQoSList(), opcua.properties))
    (event,) = sub.readDataEvents(cls.staticGetDataEventFilter(), 1, 20.0)
    assert event.hasValidData() is False
    assert event.getData() is None and event.data is None
    assert event.getInstanceState() == pyqamapi.InstanceState.ALIVE == event.state
    # The queue holds no sample: nothing to read, of any instance.
    assert sub.read(0) == []
    instance, value = sub.createDataEntity(), sub.createDataEntity()
    ts.CATALOGUE[TYPE][0].set(value, 4.5)
    assert sub.readInstance(instance) is None
    assert sub.readInstanceValue(instance, value) is False
    assert ts.CATALOGUE[TYPE][0].get(value) == 4.5
    assert sub.loanedReadInstance(instance) is None
