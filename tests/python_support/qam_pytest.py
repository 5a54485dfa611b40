"""pytest plug-in of the Python module tests (loaded with -p qam_pytest).

Every test runs under a time limit: a test that hangs (a lost GIL, a
deadlock) dumps every thread's stack and ends the run instead of stalling CI.
QAM_PYTEST_TIMEOUT sets the limit in seconds (60 by default).
"""
import faulthandler
import os
import socket
import sys

import pytest

TIMEOUT = float(os.environ.get("QAM_PYTEST_TIMEOUT", "60"))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    faulthandler.dump_traceback_later(TIMEOUT, exit=True, file=sys.stderr)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()


def free_port():
    """A TCP port nobody listens on now (the kernel's choice, so tests run in
    parallel do not collide)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def bin_path(name):
    """A program of the build (QAM_BIN_DIR)."""
    return os.path.join(os.environ["QAM_BIN_DIR"], name)
