"""Python callbacks that call back into their own DDS subscriber, each in a
process of its own (see callback_reentry): what would wait for the callback's
own thread is refused with IllegalStateException and the delivery goes on;
reading, ending the callback's own subscription, and closing the subscriber
while a callback keeps its handle all return."""
import pytest

from callback_reentry import run

REFUSED = "%s cannot be called from a callback of the same subscriber: the callback runs under a lock the call needs"

CASES = [
    ("listener:close", [REFUSED % "close"]),
    ("listener:close_application", [REFUSED % "close"]),
    ("notifier:close", [REFUSED % "close"]),
    ("listener:subscribe", [REFUSED % "subscribe"]),
    ("listener:read", ["ok"]),
    ("notifier:read", ["ok"]),
    ("own_handle_closed", ["ok"]),
    ("closure_owns_handle", ["ok"]),
]


@pytest.mark.parametrize("case, expected", CASES, ids=[case for case, _ in CASES])
def test_a_callback_calling_its_own_subscriber_never_hangs(dds, case, expected):
    assert run("dds", case, dds.uri("AltMeasurements")) == expected
