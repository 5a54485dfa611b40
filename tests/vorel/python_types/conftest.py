"""Fixtures of the data-type binding tests: the modules, a factory, a free YRK
URI per test, and a registry that closes every publisher, subscriber and
subscription a test made before the next test (and the interpreter's exit)
comes, so that no middleware thread enters a finalising interpreter."""
import gc
import itertools
import select
import subprocess
import time
import uuid

import pytest

import pyqamapi
import ModQelif  # noqa: F401  (registers CommonSvParameters)
import ModVorel
from qam_pytest import bin_path, free_port, program_env
from vorel_catalogue import fill

Vorel = ModVorel.Vorel

# How long a subscriber may take to connect to its publisher.
CONNECT_TIMEOUT = 20.0


@pytest.fixture(scope="session")
def factory():
    return pyqamapi.ZocFactory()


@pytest.fixture(scope="session")
def qam(factory):
    return factory.getQam("yrk://127.0.0.1:1/any")


@pytest.fixture
def uri():
    return f"yrk://127.0.0.1:{free_port()}/pytypes/{uuid.uuid4().hex[:12]}"


class Entities:
    """Makes publishers, subscribers and subscriptions and closes them all,
    newest first, when the test ends."""

    def __init__(self, factory):
        self.factory = factory
        self.items = []

    def keep(self, item):
        self.items.append(item)
        return item

    def subscriber(self, type_name, uri, properties=None):
        cls = getattr(Vorel, type_name)
        return self.keep(cls.staticGetSubscriber(self.factory, uri, pyqamapi.PsQoSList(), properties or {}))

    def mrv_subscriber(self, type_name, uri, properties=None):
        cls = getattr(Vorel, type_name)
        return self.keep(cls.staticGetMrvSubscriber(self.factory, uri, pyqamapi.PsQoSList(), properties or {}))

    def publisher(self, type_name, uri, properties=None):
        cls = getattr(Vorel, type_name)
        return self.keep(cls.staticGetPublisher(self.factory, uri, pyqamapi.PsQoSList(), properties or {}))

    def pair(self, type_name, uri):
        """A subscriber and then a publisher of the same URI, connected: what
        the publisher publishes next reaches the subscriber. The probe events
        that connecting read are in self.probes."""
        subscriber = self.subscriber(type_name, uri)
        publisher = self.publisher(type_name, uri)
        self.probes = connect(publisher, subscriber, type_name)
        return publisher, subscriber

    def close_all(self):
        for item in reversed(self.items):
            try:
                item.close()
            except Exception:
                pass
        self.items.clear()
        gc.collect()


@pytest.fixture
def entities(factory):
    registry = Entities(factory)
    yield registry
    registry.close_all()


def all_events_filter(type_name):
    return getattr(Vorel, type_name).staticGetDataEventFilter()


def is_probe(event):
    return event.getSourceTimestamp() < 0


def publish_probes(publisher, type_name, arrived):
    """Publishes probes, the sample of seed 0 with source times -1, -2, ...,
    until arrived(k) says that probe -k has arrived. A subscriber connects to
    its publisher some time after both exist, and what is published before is
    lost: the first probe to arrive shows the connection, and no test has to
    wait a fixed time and hope."""
    probe = publisher.createDataEntity()
    fill(probe, type_name, 0)
    deadline = time.monotonic() + CONNECT_TIMEOUT
    for k in itertools.count(1):
        assert time.monotonic() < deadline, "the subscriber did not connect"
        publisher.publishWithTimestamp(-float(k), probe, 2.0)
        if arrived(k):
            return


def connect(publisher, subscriber, type_name):
    """Probes until the subscriber has a probe, and reads every probe that
    arrived (the last one published after all others); returns their events."""
    f = all_events_filter(type_name)
    read = []

    def arrived(k):
        while True:
            events = subscriber.readDataEvents(f, 1, 0.05)
            if not events:
                return False
            read.extend(events)
            if events[0].getSourceTimestamp() == -k:
                return True

    publish_probes(publisher, type_name, arrived)
    return read


def connect_to_peer(publisher, type_name, peer):
    """Probes until a subscribing peer says "connected"."""

    def arrived(k):
        ready, _, _ = select.select([peer.stdout], [], [], 0.02)
        if not ready:
            return False
        line = peer.stdout.readline().strip()
        assert line == "connected", line
        return True

    publish_probes(publisher, type_name, arrived)


def start_peer(*args):
    return subprocess.Popen(
        [bin_path("vorel_python_peer"), *map(str, args)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True, env=program_env(),
    )
