"""Fixtures of the data-type binding tests: the modules, a factory, a free YRK
URI per test, and a registry that closes every publisher, subscriber and
subscription a test made before the next test (and the interpreter's exit)
comes, so that no middleware thread enters a finalising interpreter."""
import gc
import subprocess
import uuid

import pytest

import pyqamapi
import ModQelif  # noqa: F401  (registers CommonSvParameters)
import ModVorel
from qam_pytest import bin_path, free_port, program_env

Vorel = ModVorel.Vorel

# A publisher waits this long after its creation, so that a subscriber made
# before it has connected when the first sample leaves.
PUBLISHER_PROPERTIES = {"yrk.ps.slowJoinerDelayMs": "500"}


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
        merged = dict(PUBLISHER_PROPERTIES)
        merged.update(properties or {})
        return self.keep(cls.staticGetPublisher(self.factory, uri, pyqamapi.PsQoSList(), merged))

    def pair(self, type_name, uri):
        """A subscriber and then a publisher of the same URI."""
        subscriber = self.subscriber(type_name, uri)
        return self.publisher(type_name, uri), subscriber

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


def start_peer(*args):
    return subprocess.Popen(
        [bin_path("vorel_python_peer"), *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=program_env(),
    )
