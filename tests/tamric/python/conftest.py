"""Fixtures of the ModTamric tests: entities closed before the test ends (a
middleware thread entering Python while the interpreter finalises would
hang), and one middleware endpoint per test. The time limit of every test is
the qam_pytest plug-in's."""
import gc

import pytest

import pyqamapi
import tamric_support as ts
from qam_pytest import bin_path, free_port


@pytest.fixture
def closing():
    """keep(x) returns x and closes it (reverse order) when the test ends."""
    kept = []

    def keep(entity):
        kept.append(entity)
        return entity

    yield keep
    while kept:
        entity = kept.pop()
        try:
            entity.close()
        except Exception:
            pass  # closed already (OPC UA refuses a second close)
        del entity
    gc.collect()


@pytest.fixture(scope="session")
def factory():
    return pyqamapi.ZocFactory()


class Dds:
    """A DDS domain of its own for one test; uri(type) gives a new topic."""

    name = "dds"
    properties = ts.DDS_PROPERTIES

    def __init__(self, factory, domain):
        self.factory = factory
        self.domain = domain

    def uri(self, type_name):
        return "dds://%d/%s" % (self.domain, ts.unique_topic(type_name))

    def qam(self):
        return self.factory.getQam("dds://%d" % self.domain)


@pytest.fixture
def dds(factory):
    domain = ts.DdsDomain()
    yield Dds(factory, domain.id)
    domain.release()


class OpcUa:
    """An OPC UA server of its own for one test (the OPC UA plug-in's test
    server, a process with one variable per field of every type):
    uri(type) names the type's variables."""

    name = "opcua"
    # Monitored items sampled every 20 ms; the default second would make the
    # tests wait.
    properties = {"opc.ps.pollingPeriodMs": "20"}

    def __init__(self, factory):
        self.factory = factory
        self.port = free_port()
        self.endpoint = "opc.tcp://127.0.0.1:%d" % self.port
        self.server = ts.Peer(str(self.port), program=bin_path("opcua_test_server"))

    def uri(self, type_name):
        return self.endpoint + "?" + "&".join(
            "node=ns=1;s=%s.%s" % (type_name, field.name) for field in ts.CATALOGUE[type_name])

    def qam(self):
        return self.factory.getQam(self.endpoint)

    def close(self):
        self.server.close()


@pytest.fixture
def opcua(factory):
    endpoint = OpcUa(factory)
    yield endpoint
    endpoint.close()
