"""A Python listener or notifier that closes the subscriber it is given: the
application's subscriber closes with it, and nothing calls the callback again
while the values keep changing."""
import time

import pytest

import pyqamapi
import tamric_support as ts

TYPE = "PowerMeasurements"


@pytest.mark.parametrize("kind", ["listener", "notifier"])
def test_a_callback_closing_its_subscriber_is_never_called_again(opcua, closing, kind):
    cls = ts.cls(TYPE)
    uri = opcua.uri(TYPE)
    everything = cls.staticGetDataEventFilter()
    sub = closing(cls.staticGetSubscriber(opcua.factory, uri, pyqamapi.PsQoSList(), opcua.properties))
    pub = closing(cls.staticGetPublisher(opcua.factory, uri, pyqamapi.PsQoSList(), opcua.properties))
    field = ts.CATALOGUE[TYPE][0]
    calls = []

    def close_once(subscriber):
        calls.append(1)
        if len(calls) == 1:
            subscriber.close()

    if kind == "listener":
        handle = closing(cls.staticSubscribeAsync(sub, everything, lambda s, e: close_once(s)))
    else:
        handle = closing(cls.staticSubscribeAsyncNotifier(sub, everything, close_once))
    data = pub.createDataEntity()
    for i in range(30):
        field.set(data, 1.5 + i)
        pub.publish(data, 2.0)
        time.sleep(0.01)
    assert ts.wait_until(lambda: calls)
    time.sleep(0.2)
    assert len(calls) == 1, "called after it closed its subscriber"
    with pytest.raises(pyqamapi.IllegalStateException) as raised:
        sub.close()
    assert str(raised.value) == "Entity closed. Uri:" + uri
    handle.close()
