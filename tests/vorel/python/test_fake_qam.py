"""Client creation and service registration as the qam core sees them, through
the recording Qam instance of the scheme fake."""
import pytest

import pyqamapi
from ModVorel import Vorel
from vorel_commands import INTERFACES

URI = "fake://host:1/service"


@pytest.mark.parametrize("interface", INTERFACES)
@pytest.mark.parametrize("variant", ["Sync", "Async"])
def test_client_rows_name_their_interface(factory, qos, fake, interface, variant):
    submodule = getattr(getattr(Vorel, interface), interface + variant)
    assert submodule.staticGetClient(factory, URI, qos, {}) is None
    assert submodule.staticGetClient(factory, pyqamapi.Uri(URI), qos, {}) is None
    calls = fake.calls()
    assert [(c["kind"], c["libraryName"], c["typeName"], c["uri"]) for c in calls] == \
        [("getClient", "vorel", interface + variant, URI)] * 2


@pytest.mark.parametrize("interface", INTERFACES)
@pytest.mark.parametrize("variant,type_prefix", [("SyncService", ""), ("AsyncService", "Async")])
def test_service_rows_name_their_interface(factory, fake, interface, variant, type_prefix):
    service = getattr(getattr(Vorel, interface), interface + variant)
    server = factory.getServer("fake://host:1/")
    assert service.registerService(server, "name-" + interface, object()) is None
    assert fake.registrations() == [
        {"service": "name-" + interface, "libraryName": "vorel", "typeName": type_prefix + interface}]


def test_properties_are_the_defaults_overridden_by_the_callers(factory, qos, fake):
    qam = factory.getQam(URI)
    qam.setDefaultProperty("merge.a", "1")
    qam.setDefaultProperty("merge.b", "2")
    Vorel.AltCmds.AltCmdsSync.staticGetClient(factory, URI, qos, {"merge.b": "3", "merge.c": "4"})
    Vorel.AltCmds.AltCmdsSync.staticGetClient(factory, URI, qos, {})
    merged, defaults = [c["properties"] for c in fake.calls()]
    assert {k: v for k, v in merged.items() if k.startswith("merge.")} == {"merge.a": "1", "merge.b": "3",
                                                                            "merge.c": "4"}
    assert defaults == qam.getDefaultProperties()


def test_qos_list_is_passed_as_given(factory, fake):
    qos = pyqamapi.RrQoSList([pyqamapi.ReplyTime(1.0), pyqamapi.ReplyTime(2.0)])
    Vorel.PowerCmds.PowerCmdsAsync.staticGetClient(factory, URI, qos, {})
    assert fake.calls()[0]["qosCount"] == 2


def test_core_failure_reaches_python_unchanged(factory, qos, fake):
    fake.failWith("no client for you")
    with pytest.raises(pyqamapi.QamException, match="^no client for you$"):
        Vorel.AuxCmds.AuxCmdsSync.staticGetClient(factory, URI, qos, {})


def test_arguments_that_fit_no_overload(factory, qos, fake):
    with pytest.raises(TypeError):
        Vorel.AltCmds.AltCmdsSync.staticGetClient(factory, 5, qos, {})
    with pytest.raises(TypeError):
        Vorel.AltCmds.AltCmdsSync.staticGetClient(factory, URI, [], {})
    with pytest.raises(TypeError):
        Vorel.AltCmds.AltCmdsSync.staticGetClient(factory, URI, qos, {"a": 1})
    assert fake.calls() == []
