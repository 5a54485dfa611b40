"""A Python program over YRK ends as its author expects: with status 0 when
its script ends while threads wait in the middleware or a callback still
runs, and at once with KeyboardInterrupt when Ctrl-C arrives while the main
thread waits in the middleware. Each script runs in a child interpreter,
since the faults are an abort of the whole process or a wait that ignores
the signal."""
import re
import signal
import uuid

import pytest

from callback_scripts import run_with_entities
from ending_scripts import LONG_LISTENER_AT_THE_END, READER_THREAD_AT_THE_END, WAIT_INTERRUPTED, run_interrupted
from qam_pytest import free_port


def topic():
    return f"yrk://127.0.0.1:{free_port()}/ending/{uuid.uuid4().hex[:12]}"


# The reader comes back while the interpreter ends in some rounds only.
@pytest.mark.parametrize("round", range(4))
def test_a_script_ending_while_a_thread_reads_exits_cleanly(round):
    outcome = run_with_entities(READER_THREAD_AT_THE_END, "ModVorel", "AltAz", topic(), {}, "-", "self")
    assert "ending True" in outcome.stdout, outcome.stderr
    assert outcome.status == 0, outcome.stderr


def test_a_script_ending_while_a_callback_runs_long_waits_for_it():
    outcome = run_with_entities(LONG_LISTENER_AT_THE_END, "ModVorel", "AltAz", topic(), {}, "-", "self")
    assert "ending" in outcome.stdout, outcome.stderr
    assert outcome.status == 0, outcome.stderr
    assert "listener done" in outcome.stdout, outcome.stderr
    assert "1 call into Python still running" in outcome.stderr, outcome.stderr


def test_ctrl_c_while_the_end_waits_for_a_callback_ends_the_process_at_once():
    outcome = run_interrupted(LONG_LISTENER_AT_THE_END, topic(), "listener")
    assert outcome.status == -signal.SIGINT, (outcome.status, outcome.stderr)
    assert "Ending at once with 1 call(s) into Python still running" in outcome.stderr, outcome.stderr
    assert "listener done" not in outcome.stdout, outcome.stdout


@pytest.mark.parametrize("wait", ["readDataEvents", "poll", "readMostRecent", "future.wait", "future.wait_for",
                                  "future.get", "command"])
def test_ctrl_c_interrupts_a_wait_in_the_middleware(wait):
    outcome = run_interrupted(WAIT_INTERRUPTED, topic(), wait)
    seconds = re.search(r"interrupted after ([0-9.]+) s", outcome.stdout)
    assert seconds, (outcome.status, outcome.stdout, outcome.stderr)
    assert float(seconds.group(1)) < 5.0, outcome.stdout
    assert outcome.status == 0, outcome.stderr
    if wait == "readDataEvents":
        assert "kept 1 later 0" in outcome.stdout, outcome.stdout
