"""What only the DDS middleware shows: callbacks on Fast DDS's own threads
that raise, loans the reader takes back on close, instance publishers of
keyless types, a second close."""
import gc
import threading

import pytest

import pyqamapi
import tamric_support as ts

TYPE = "AltMeasurements"


def subscriber(dds, keep, uri, type_name=TYPE):
    return keep(ts.cls(type_name).staticGetSubscriber(dds.factory, uri, pyqamapi.PsQoSList(), dds.properties))


def publisher(dds, keep, uri, type_name=TYPE):
    return keep(ts.cls(type_name).staticGetPublisher(dds.factory, uri, pyqamapi.PsQoSList(), dds.properties))


def sample(pub, type_name=TYPE, first=None):
    data = ts.fill(pub.createDataEntity(), type_name)
    if first is not None:
        ts.CATALOGUE[type_name][0].set(data, first)
    return data


def test_raising_listener_keeps_the_process_and_later_samples(dds, closing, capfd):
    uri = dds.uri(TYPE)
    cls = ts.cls(TYPE)
    sub = subscriber(dds, closing, uri)
    seen = []
    first_field = ts.CATALOGUE[TYPE][0]

    def listener(s, event):
        seen.append(first_field.get(event.data))
        if len(seen) == 1:
            raise ValueError("first one refused")

    closing(cls.staticSubscribeAsync(sub, cls.staticGetDataEventFilter(), listener))
    pub = publisher(dds, closing, uri)
    for n in range(1, 4):
        pub.publish(sample(pub, first=n), 1.0)
        assert ts.wait_until(lambda: len(seen) >= n), seen
    assert seen == [1, 2, 3]
    assert "Exception occured in listener: ValueError: first one refused" in capfd.readouterr().err


def test_raising_notifier_keeps_the_process_and_the_sample(dds, closing, capfd):
    uri = dds.uri(TYPE)
    cls = ts.cls(TYPE)
    sub = subscriber(dds, closing, uri)
    calls = threading.Semaphore(0)

    def notifier(s):
        calls.release()
        raise KeyError("nobody home")

    closing(cls.staticSubscribeAsyncNotifier(sub, cls.staticGetDataEventFilter(), notifier))
    pub = publisher(dds, closing, uri)
    pub.publish(sample(pub, first=7), 1.0)
    assert calls.acquire(timeout=20)
    events = sub.readDataEvents(cls.staticGetDataEventFilter(), 1, 5.0)
    assert [ts.CATALOGUE[TYPE][0].get(e.data) for e in events] == [7]
    pub.publish(sample(pub, first=8), 1.0)
    assert calls.acquire(timeout=20)
    assert "Exception occurred in notifier: KeyError: 'nobody home'" in capfd.readouterr().err


def test_loan_view_outlives_close_and_the_loan_returns_with_it(dds, closing):
    uri = dds.uri(TYPE)
    sub = subscriber(dds, closing, uri)
    pub = publisher(dds, closing, uri)
    pub.publish(sample(pub), 1.0)
    loan = ts.wait_until(sub.loanedRead)
    view = loan.getData()
    assert loan.getData() is view
    loan.close()  # given back only when the view is gone
    assert ts.values(view, TYPE) == ts.expected(TYPE)
    del view
    gc.collect()
    with pytest.raises(pyqamapi.IllegalStateException):
        loan.getData()  # the storage is the reader's again
    loan.close()  # a second close does nothing
    del loan
    sub.close()  # no loan is outstanding: the reader goes


def test_loan_closed_without_views_returns_at_once(dds, closing):
    uri = dds.uri(TYPE)
    sub = subscriber(dds, closing, uri)
    pub = publisher(dds, closing, uri)
    pub.publish(sample(pub), 1.0)
    loan = ts.wait_until(sub.loanedRead)
    loan.close()
    with pytest.raises(pyqamapi.IllegalStateException):
        loan.getData()


def test_instance_publisher_of_a_keyless_type_is_refused(dds, closing):
    pub = publisher(dds, closing, dds.uri(TYPE))
    with pytest.raises(pyqamapi.IllegalStateException) as raised:
        pub.createInstancePublisher(pub.createDataEntity())
    assert str(raised.value) == "Key instance not created"


def test_second_close_is_silent(dds, closing):
    uri = dds.uri(TYPE)
    sub = subscriber(dds, closing, uri)
    sub.close()
    sub.close()
    with pytest.raises(pyqamapi.IllegalStateException):
        sub.read(1)


def test_instance_reads_of_a_keyless_type_fail_the_lookup(dds, closing):
    # No DDS instance of a keyless type can be looked up: every instance read
    # fails, takes nothing and leaves the value alone.
    uri = dds.uri(TYPE)
    cls = ts.cls(TYPE)
    sub = subscriber(dds, closing, uri)
    arrived = threading.Event()
    closing(cls.staticSubscribeAsyncNotifier(sub, cls.staticGetDataEventFilter(), lambda s: arrived.set()))
    pub = publisher(dds, closing, uri)
    pub.publish(sample(pub, first=7), 1.0)
    assert arrived.wait(20)
    instance, value = sub.createDataEntity(), sub.createDataEntity()
    first = ts.CATALOGUE[TYPE][0]
    first.set(value, 9)
    for call in [lambda: sub.readInstance(instance), lambda: sub.readInstanceValue(instance, value),
                 lambda: sub.loanedReadInstance(instance)]:
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == "Lookup instance key failed code:0"
    assert first.get(value) == 9
    assert [first.get(kept) for kept in sub.read(0)] == [7]
