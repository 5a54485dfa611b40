"""Runs a Python script in a child interpreter under a time limit, for tests
whose failure is a hang or an abort of the whole process (a deadlock, a
fatal error at exit): the test sees a status instead of stalling or dying."""
import os
import subprocess
import sys
import textwrap
from typing import NamedTuple


class Outcome(NamedTuple):
    status: object  # the exit status, or "timeout"
    stdout: str
    stderr: str


# The start of a script that forks: report_forked_child(child), on the
# parent's side, prints the child's exit status ("child status N") or, once
# the child has run limit seconds, kills it and prints "child hung".
REPORT_FORKED_CHILD = """
import os as _os, signal as _signal, time as _time

def report_forked_child(child, limit=20):
    start = _time.monotonic()
    while _time.monotonic() - start < limit:
        pid, status = _os.waitpid(child, _os.WNOHANG)
        if pid:
            print("child status", _os.waitstatus_to_exitcode(status), flush=True)
            return
        _time.sleep(0.05)
    _os.kill(child, _signal.SIGKILL)
    print("child hung", flush=True)
"""

# What a forked child prints of a use of what it inherited (see
# REPORT_FORKED_CHILD's scripts) when it is refused at once: well before any
# wait of the middleware, on a loaded machine too (where the first exception
# of a child takes up to a tenth of a second).
REFUSED_AT_ONCE = r"IllegalStateException after 0\.[0-4] s: This process was forked"


def start_script(script, args=()):
    """The child interpreter running the (dedented) script with the test's
    environment (module path, sanitizer runtime); its output is text."""
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ))


def finish(process, timeout):
    """The outcome of a started script; a child still running after timeout
    seconds is killed and reported as "timeout"."""
    try:
        stdout, stderr = process.communicate(timeout=timeout)
        return Outcome(process.returncode, stdout, stderr)
    except subprocess.TimeoutExpired:
        process.kill()
        stdout, stderr = process.communicate()
        return Outcome("timeout", stdout, stderr)


def run_script(script, timeout=30.0, args=()):
    return finish(start_script(script, args), timeout)
