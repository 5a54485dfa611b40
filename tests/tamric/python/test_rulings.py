"""The shared binding rules, on the tamric classes over DDS: None where an
object is taken by reference, None as a callable, timeouts that are no number
of milliseconds."""
import math

import pytest

import pyqamapi
import tamric_support as ts

TYPE = "FlMeasurements"


@pytest.fixture
def entities(dds, closing):
    cls = ts.cls(TYPE)
    uri = dds.uri(TYPE)
    sub = closing(cls.staticGetSubscriber(dds.factory, uri, pyqamapi.PsQoSList(), dds.properties))
    pub = closing(cls.staticGetPublisher(dds.factory, uri, pyqamapi.PsQoSList(), dds.properties))
    mrv = closing(cls.staticGetMrvSubscriber(dds.factory, uri, pyqamapi.PsQoSList(), dds.properties))
    return cls, sub, pub, mrv


NONE_BY_REFERENCE = [
    ("readInstance", lambda cls, sub, pub, mrv: sub.readInstance(None)),
    ("readInstanceValue", lambda cls, sub, pub, mrv: sub.readInstanceValue(sub.createDataEntity(), None)),
    ("readDataEvents", lambda cls, sub, pub, mrv: sub.readDataEvents(None, 1, 0.0)),
    ("publish", lambda cls, sub, pub, mrv: pub.publish(None, 1.0)),
    ("publishWithTimestamp", lambda cls, sub, pub, mrv: pub.publishWithTimestamp(1.0, None, 1.0)),
    ("createInstancePublisher", lambda cls, sub, pub, mrv: pub.createInstancePublisher(None)),
    ("staticSubscribe", lambda cls, sub, pub, mrv: cls.staticSubscribe(None, cls.staticGetDataEventFilter(), print)),
    ("staticSubscribeAsync filter", lambda cls, sub, pub, mrv: cls.staticSubscribeAsync(sub, None, print)),
    ("staticCreateDataEntity", lambda cls, sub, pub, mrv: cls.staticCreateDataEntity(None)),
]


@pytest.mark.parametrize("name,call", NONE_BY_REFERENCE, ids=[n for n, _ in NONE_BY_REFERENCE])
def test_none_by_reference_is_a_type_error(entities, name, call):
    with pytest.raises(TypeError):
        call(*entities)


@pytest.mark.parametrize("static", ["staticSubscribe", "staticSubscribeAsync", "staticSubscribeAsyncNotifier"])
@pytest.mark.parametrize("callable_", [None, 3])
def test_callable_must_be_callable(entities, static, callable_):
    cls, sub, pub, mrv = entities
    with pytest.raises(TypeError):
        getattr(cls, static)(sub, cls.staticGetDataEventFilter(), callable_)
    # nothing was registered: a subscription with the same filter is accepted
    getattr(cls, static)(sub, cls.staticGetDataEventFilter(), lambda *args: None).close()


TIMEOUTS = [float("nan"), math.inf, -math.inf, 1e300]


@pytest.mark.parametrize("timeout", TIMEOUTS)
def test_timeouts_that_are_no_milliseconds(entities, timeout):
    cls, sub, pub, mrv = entities
    calls = [
        lambda: sub.readDataEvents(cls.staticGetDataEventFilter(), 1, timeout),
        lambda: sub.poll(1, timeout),
        lambda: mrv.readMostRecent(timeout),
        lambda: pub.publish(pub.createDataEntity(), timeout),
    ]
    for call in calls:
        with pytest.raises(ValueError):
            call()


def test_int_timeout_and_negative_counts_do_not_match(entities):
    cls, sub, pub, mrv = entities
    with pytest.raises(TypeError):
        sub.poll(1, 1)
    with pytest.raises(TypeError):
        sub.read(-1)
    with pytest.raises(TypeError):
        sub.read(1.0)
    with pytest.raises(TypeError):
        mrv.readMostRecent(0)


def test_negative_timeouts_reach_the_middleware(entities):
    cls, sub, pub, mrv = entities
    with pytest.raises(pyqamapi.QamException) as raised:
        sub.readDataEvents(cls.staticGetDataEventFilter(), 1, -0.001)
    assert str(raised.value).startswith("Negative timeout given to readDataEvents.")
    with pytest.raises(pyqamapi.QamException):
        pub.publish(pub.createDataEntity(), -0.001)
