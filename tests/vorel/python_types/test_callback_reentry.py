"""Python callbacks that call back into their own YRK subscriber, each in a
process of its own (see callback_reentry). Listeners and notifiers run under
the subscriber queue's lock on the YRK core's only event thread: every
operation that needs that lock is refused with IllegalStateException and the
delivery goes on; closing the subscriber, ending the callback's own
subscription, and closing while a callback keeps its handle all return."""
import pytest

from callback_reentry import run

REFUSED = "%s cannot be called from a callback of the same subscriber: the callback runs under a lock the call needs"

CASES = [
    ("listener:read", [REFUSED % "read"]),
    ("notifier:read", [REFUSED % "read"]),
    ("listener:subscribe", [REFUSED % "subscribe"]),
    ("notifier:subscribe", [REFUSED % "subscribe"]),
    ("listener:close", ["ok"]),
    ("own_handle_closed", ["ok"]),
    ("closure_owns_handle", ["ok"]),
]


@pytest.mark.parametrize("case, expected", CASES, ids=[case for case, _ in CASES])
def test_a_callback_calling_its_own_subscriber_never_hangs(uri, case, expected):
    assert run("yrk", case, uri) == expected
