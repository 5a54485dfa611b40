"""pytest plug-in of the Python module tests (loaded with -p qam_pytest).

Every test runs under a time limit: a test that hangs (a lost GIL, a
deadlock) dumps every thread's stack and ends the run instead of stalling CI.
QAM_PYTEST_TIMEOUT sets the limit in seconds (60 by default). The fixture
`ticker` shows whether a call lets other Python threads run; `fake` is the
recording core of the fake scheme.
"""
import faulthandler
import os
import random
import socket
import sys
import threading
import time

import pytest

TIMEOUT = float(os.environ.get("QAM_PYTEST_TIMEOUT", "60"))

# Whether the interpreter runs with a sanitizer's runtime preloaded (the
# sanitizer builds' Python tests).
UNDER_SANITIZER = any(runtime in os.environ.get("LD_PRELOAD", "") for runtime in ("libasan", "libtsan"))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    faulthandler.dump_traceback_later(TIMEOUT, exit=True, file=sys.stderr)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port():
    """A TCP port of 127.0.0.1 nobody listens on now, taken at random below the
    kernel's ephemeral range: the C++ tests take theirs from that range (bind to
    port 0) and outgoing connections use it too, so a port chosen here is not
    handed to anyone else between this check and the server's bind."""
    high = min(_ephemeral_low(), 32768)
    chooser = random.SystemRandom()
    for _ in range(200):
        port = chooser.randrange(20000, high)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port below the ephemeral range")


def bin_path(name):
    """A program of the build (QAM_BIN_DIR)."""
    return os.path.join(os.environ["QAM_BIN_DIR"], name)


def program_env():
    """The environment for a program of the build that a test starts. In a
    build with AddressSanitizer the interpreter runs with the sanitizer's
    runtime preloaded and without leak checks (it keeps allocations until it
    ends, by design); the build's own programs are instrumented themselves and
    get their leak checks back."""
    env = dict(os.environ)
    if env.pop("QAM_INTERPRETER_WITHOUT_LEAK_CHECKS", None):
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=1"
        env.pop("LD_PRELOAD", None)
    return env


class Ticker:
    """A Python thread that counts while it gets the interpreter lock: while a
    call holds the lock, the count stands still. Given then, it calls it once
    at the count after: only a call that lets other threads run sees it."""

    def __init__(self, period=0.001, then=None, after=20):
        self.ticks = 0
        self.period = period
        self.then, self.after = then, after
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            self.ticks += 1
            if self.ticks == self.after and self.then:
                self.then()
            time.sleep(self.period)

    def during(self, call):
        """(ticks counted while call ran, what it returned)"""
        before = self.ticks
        result = call()
        return self.ticks - before, result

    def stop(self):
        """The count at the end."""
        self.running = False
        self.thread.join()
        return self.ticks


@pytest.fixture
def ticker():
    t = Ticker()
    yield t
    t.stop()


@pytest.fixture
def fake():
    """The recording core of the fake scheme, reset before and after the test
    (a test may leave it blocked or failing)."""
    import qamfake
    instance = qamfake.instance()
    instance.reset()
    yield instance
    instance.reset()
