"""What Python callbacks on Fast DDS's threads are given stays safe beyond the
call and beyond the interpreter's life: a kept subscriber object refuses
once its subscriber is gone, and a script that ends with live subscriptions
while samples arrive exits cleanly. Each script runs in a child interpreter,
since the faults are a use of freed memory and an abort of the whole
process."""
import pytest

import tamric_support as ts
from callback_scripts import (ENDING_WITH_LIVE_SUBSCRIPTIONS, KEEPING_ONLY_THE_HANDLE, KEEPING_THE_CALLBACK_SUBSCRIBER,
                              run_with_entities)

TYPE = "AltMeasurements"


def run_fed_by_a_peer(script, dds, keep, kind):
    uri = dds.uri(TYPE)
    keep(ts.publishing_peer(uri, TYPE))
    return run_with_entities(script, "ModTamric", TYPE, uri, ts.DDS_PROPERTIES, kind, "peer")


# The watcher and the subscriber, kept by a cycle through the callback, are
# freed as the interpreter ends: a participant left alive to the process's
# end has Fast DDS's receive threads handle the peer's traffic while the
# library's static objects are destroyed (a use of freed memory that a
# sanitizer sees now and then, hence the rounds).
@pytest.mark.parametrize("kind", ["listener", "notifier"])
def test_a_script_ending_with_live_subscriptions_exits_cleanly(dds, closing, kind):
    uri = dds.uri(TYPE)
    closing(ts.publishing_peer(uri, TYPE))
    for round in range(3):
        outcome = run_with_entities(ENDING_WITH_LIVE_SUBSCRIPTIONS, "ModTamric", TYPE, uri, ts.DDS_PROPERTIES, kind,
                                    "peer")
        assert "ending" in outcome.stdout, (round, outcome.stderr)
        assert "watcher freed" in outcome.stdout, (round, outcome.stdout, outcome.stderr)
        assert outcome.status == 0, (round, outcome.status, outcome.stderr)
        assert "FATAL" not in outcome.stderr, (round, outcome.stderr)


@pytest.mark.parametrize("kind", ["listener", "notifier"])
def test_a_kept_callback_subscriber_refuses_once_its_subscriber_is_gone(dds, closing, kind):
    outcome = run_fed_by_a_peer(KEEPING_THE_CALLBACK_SUBSCRIBER, dds, closing, kind)
    assert outcome.status == 0, (outcome.status, outcome.stdout, outcome.stderr)
    lines = outcome.stdout.splitlines()
    assert lines[0] == "usable"
    gone = "refused: Subscriber is gone: the subscriber given to a callback is usable only while its subscriber lives"
    assert lines[1:] == [name + " " + gone for name in ["read", "readDataEvents", "close", "poll"]]


@pytest.mark.parametrize("kind", ["listener", "notifier"])
def test_the_callback_subscriber_works_while_only_the_handle_keeps_its_subscriber(dds, closing, kind):
    outcome = run_fed_by_a_peer(KEEPING_ONLY_THE_HANDLE, dds, closing, kind)
    assert outcome.status == 0, (outcome.status, outcome.stdout, outcome.stderr)
    assert outcome.stdout.splitlines() == ["usable"], outcome.stderr
