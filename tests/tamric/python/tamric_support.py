"""What the ModTamric tests share: the measurement catalogue as the compiled
peer describes it (so the tests hold no second list of types and fields), the
peer process itself, unique DDS domains and topics, and the middleware
settings the tests use."""
import fcntl
import itertools
import os
import select
import subprocess
import time
from typing import NamedTuple

import ModTamric
from qam_pytest import bin_path, program_env

Tamric = ModTamric.Tamric
PEER = bin_path("tamric_peer")

# Settings of every DDS entity of the tests: no wait for acknowledgements at
# close, so closing never waits for a reader that has gone.
DDS_PROPERTIES = {"dds.wait_for_ack.timeout_ms": "0"}


class Field(NamedTuple):
    kind: str  # U32, I32, DOUBLE, FLOAT or U8
    accessor: str  # the name after get and set
    name: str  # the field's ICD name
    value: object  # the distinct value the peer sends and expects

    def get(self, entity):
        return getattr(entity, "get" + self.accessor)()

    def set(self, entity, value):
        getattr(entity, "set" + self.accessor)(value)


def _describe():
    lines = subprocess.run([PEER, "describe"], check=True, capture_output=True, text=True,
                           timeout=60, env=program_env()).stdout.splitlines()
    catalogue = {}
    for line in lines:
        type_name, *fields = line.split()
        parsed = []
        for field in fields:
            kind, rest = field.split(":", 1)
            names, value = rest.split("=", 1)
            accessor, name = names.split(":")
            parsed.append(Field(kind, accessor, name, float(value) if kind in ("DOUBLE", "FLOAT") else int(value)))
        catalogue[type_name] = parsed
    return catalogue


CATALOGUE = _describe()
TYPES = list(CATALOGUE)


def cls(type_name, suffix=""):
    return getattr(Tamric, type_name + suffix)


def fill(entity, type_name):
    for field in CATALOGUE[type_name]:
        field.set(entity, field.value)
    return entity


def expected(type_name):
    return [field.value for field in CATALOGUE[type_name]]


def values(entity, type_name):
    return [field.get(entity) for field in CATALOGUE[type_name]]


def parse_peer_line(line, type_name):
    """(source time stamp, field values) of a peer's result line."""
    items = dict(item.split("=", 1) for item in line.split())
    number = lambda f: float if f.kind in ("DOUBLE", "FLOAT") else int
    return float(items.pop("ts")), [number(f)(items.pop(f.accessor)) for f in CATALOGUE[type_name]], items


class DdsDomain:
    """A DDS domain id no other test uses while this one is held: the same
    lock files as the C++ tests' reservation (one per id, flock'ed by its
    holder; the kernel frees a crashed holder's lock)."""

    DIRECTORY = "/tmp/qam-dds-domains"

    def __init__(self):
        os.makedirs(self.DIRECTORY, exist_ok=True)
        for id in range(1, 233):
            fd = os.open(os.path.join(self.DIRECTORY, str(id)), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                os.close(fd)
                continue
            self.id, self._fd = id, fd
            return
        raise RuntimeError("no free DDS domain id")

    def release(self):
        os.close(self._fd)


_topics = itertools.count()


def unique_topic(type_name):
    return "py_%s_%d_%d" % (type_name, os.getpid(), next(_topics))


class Peer:
    """One run of the compiled peer (or another program that says "ready"
    and ends when its input closes): started, then waited for "ready"."""

    def __init__(self, *args, program=PEER, ready_timeout=30):
        self.args = args
        self.process = subprocess.Popen([program, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=program_env())
        line = self._line(ready_timeout)
        if line != "ready":
            self.kill()
            raise AssertionError("peer %s did not start: %r %s" % (args, line, self.process.stderr.read()))

    def _line(self, timeout):
        readable, _, _ = select.select([self.process.stdout], [], [], timeout)
        if not readable:
            return None
        return self.process.stdout.readline().strip()

    def result(self, timeout=30):
        """The peer's result line, after it has exited 0."""
        line = self._line(timeout)
        try:
            code = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise
        assert code == 0, "peer %s failed (%d): %s" % (self.args, code, self.process.stderr.read())
        return line

    def stop(self):
        """Ends a publishing peer: it stops when its input closes."""
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.kill()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()

    def close(self):
        self.stop()
        for stream in (self.process.stdout, self.process.stderr):
            stream.close()
        if self.process.stdin and not self.process.stdin.closed:
            self.process.stdin.close()


def wait_until(predicate, timeout=20.0, interval=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        result = predicate()
        if result:
            return result
        time.sleep(interval)
    return predicate()


def publishing_peer(uri, type_name):
    """A peer process publishing type_name with the tests' DDS settings: its
    samples reach a subscriber of this process on Fast DDS's own threads
    (samples published in the same process reach it on the publishing
    thread)."""
    return Peer("publish", uri, type_name, *["%s=%s" % kv for kv in DDS_PROPERTIES.items()])
