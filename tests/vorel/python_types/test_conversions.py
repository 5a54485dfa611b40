"""Timeouts and counts as the data-type members take them: a timedelta or a
float of seconds cut toward zero, no int; counts are non-negative ints."""
import datetime
import math
import time

import pytest

import ModVorel
import pyqamapi
from conftest import all_events_filter
from vorel_catalogue import fill

Vorel = ModVorel.Vorel
ms = datetime.timedelta(milliseconds=1)
us = datetime.timedelta(microseconds=1)


@pytest.fixture
def pair(entities, uri):
    return entities.pair("AltAz", uri)


def timeout_members(publisher, subscriber, mrv, sample):
    """Each member that takes a timeout, as a function of the timeout, with
    its text for a negative one."""
    f = all_events_filter("AltAz")
    return [
        (lambda t: subscriber.readDataEvents(f, 0, t), "negative timeout given to readDataEvents"),
        (lambda t: subscriber.poll(0, t), "negative timeout given to poll"),
        (lambda t: mrv.readMostRecent(t), "negative timeout given to Mrv subscriber readMostRecent"),
        (lambda t: publisher.publish(sample, t), "negative timeout given to publish"),
        (lambda t: publisher.publishWithTimestamp(1.0, sample, t), "negative timeout given to publish"),
    ]


def test_timeouts_are_cut_toward_zero_and_refused_below_zero(entities, uri, pair):
    publisher, subscriber = pair
    mrv = entities.mrv_subscriber("AltAz", uri)
    sample = publisher.createDataEntity()
    for call, negative_text in timeout_members(publisher, subscriber, mrv, sample):
        # Below one millisecond toward zero is no wait at all, not negative.
        for zero in [-us, -999 * us, 0.0, -0.0009, 0.0009]:
            call(zero)
        for negative in [-ms, -0.001, -1.0, datetime.timedelta(days=-1)]:
            with pytest.raises(pyqamapi.QamException, match=f"^{negative_text}$"):
                call(negative)
        for refused in [1, 0, None, "1"]:
            with pytest.raises(TypeError):
                call(refused)
        for invalid in [math.nan, math.inf, -math.inf]:
            with pytest.raises(ValueError):
                call(invalid)


def test_a_timedelta_and_a_float_wait_as_long(pair):
    _, subscriber = pair
    f = all_events_filter("AltAz")
    for timeout in [datetime.timedelta(milliseconds=300), 0.3]:
        start = time.monotonic()
        assert subscriber.readDataEvents(f, 0, timeout) == []
        assert 0.25 <= time.monotonic() - start < 3.0


def test_counts_are_non_negative_ints(pair):
    publisher, subscriber = pair
    f = all_events_filter("AltAz")
    instance = publisher.createDataEntity()
    for refused in [-1, 1.0, None, "1"]:
        with pytest.raises(TypeError):
            subscriber.read(refused)
        with pytest.raises(TypeError):
            subscriber.readDataEvents(f, refused, 0.0)
        with pytest.raises(TypeError):
            subscriber.poll(refused, 0.0)
    assert subscriber.read(0) == [] and subscriber.readInstance(instance) is None


def test_a_timestamp_may_be_an_int(pair):
    publisher, subscriber = pair
    sample = publisher.createDataEntity()
    fill(sample, "AltAz", 1)
    publisher.publishWithTimestamp(1234, sample, 1.0)
    events = subscriber.readDataEvents(all_events_filter("AltAz"), 1, 10.0)
    assert [e.getSourceTimestamp() for e in events] == [1234.0]
