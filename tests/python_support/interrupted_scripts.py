"""Ctrl-C for a script that waits in the middleware: the script prints
"waiting" just before its wait and "interrupted after N s" when the wait
ends in KeyboardInterrupt; the test sends SIGINT once it is waiting."""
import os
import re
import signal
import time

from child_python import finish


def interrupt_when_waiting(process, timeout):
    """Sends the started script SIGINT shortly after it said "waiting" and
    returns its outcome (see child_python.finish)."""
    line = process.stdout.readline()
    if line.strip() == "waiting":
        time.sleep(0.3)
        os.kill(process.pid, signal.SIGINT)
    return finish(process, timeout=timeout)


def assert_interrupted_at_once(outcome):
    """The wait ended in KeyboardInterrupt within 5 s of starting."""
    seconds = re.search(r"interrupted after ([0-9.]+) s", outcome.stdout)
    assert seconds, outcome
    assert float(seconds.group(1)) < 5.0, outcome.stdout
