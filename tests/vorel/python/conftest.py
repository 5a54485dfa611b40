"""Fixtures of the ModVorel tests: the C++ peer process (serving, or calling
Python servers), the qam factory, and clean-up of every client, server and
registration before the interpreter exits (3.13 hangs threads that enter
Python during finalisation)."""
import gc
import subprocess

import pytest

import ModVorel  # noqa: F401  (registers the classes the tests name)
import pyqamapi
from qam_pytest import bin_path, free_port, program_env


class Peer:
    """A vorel_py_peer process in one of its modes."""

    def __init__(self, mode, port):
        self.port = port
        self.process = subprocess.Popen([bin_path("vorel_py_peer"), mode, str(port)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, bufsize=1, env=program_env())

    def uri(self, interface):
        return "yrk://127.0.0.1:%d/%s" % (self.port, interface)

    def call(self, variant, interface, method, argument="-"):
        """One call of the client mode: ("OK", bytes) or ("ERR", class, bytes)."""
        self.process.stdin.write("%s %s %s %s\n" % (variant, interface, method, argument))
        self.process.stdin.flush()
        line = self.process.stdout.readline().split()
        if line[0] == "OK":
            return "OK", bytes.fromhex(line[1] if len(line) > 1 else "")
        return "ERR", line[1], bytes.fromhex(line[2] if len(line) > 2 else "")

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def kill(self):
        self.process.kill()
        self.process.wait()


@pytest.fixture
def factory():
    return pyqamapi.ZocFactory()


@pytest.fixture
def qos():
    return pyqamapi.RrQoSList()


@pytest.fixture
def server_peer():
    """A C++ process serving the seven interfaces."""
    peer = Peer("serve", free_port())
    assert peer.process.stdout.readline().strip() == "READY"
    yield peer
    peer.stop()


@pytest.fixture
def client_peer():
    """A C++ process calling servers at a free port (serve them in Python first)."""
    port = free_port()
    peers = []

    def start():
        peer = Peer("client", port)
        peers.append(peer)
        return peer

    start.port = port
    yield start
    for peer in peers:
        peer.stop()


@pytest.fixture
def closing():
    """Collects clients to close, and closes them (and frees what they hold)
    before the test ends."""
    clients = []
    yield clients.append
    for client in clients:
        client.close()
    clients.clear()
    gc.collect()
