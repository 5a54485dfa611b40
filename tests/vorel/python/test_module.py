"""The module tree of ModVorel: what importing it registers, in the order the
module root registers it."""
import os
import subprocess
import sys
import textwrap

import pytest

import ModVorel
import pyqamapi
from ModVorel import Vorel
from module_entry import VERSIONS, check_version_rule, exported_functions
from vorel_commands import COMMANDS, INTERFACES


ENTITY_METHODS = ["asyncConnect", "close", "registerConnectionListener", "getQam", "serviceDescription"]


def own_attributes(module):
    return sorted(name for name in vars(module) if not name.startswith("__"))


def test_root_holds_only_vorel():
    assert ModVorel.__doc__ is None
    assert own_attributes(ModVorel) == ["Vorel"]
    assert Vorel.__doc__ == "Submodule"
    assert Vorel.__name__ == "ModVorel.Vorel"
    assert sys.modules["ModVorel.Vorel"] is Vorel


@pytest.mark.parametrize("version,accepted", VERSIONS)
def test_version_check_names_the_build_python(version, accepted):
    check_version_rule("ModVorel", version, accepted)


def test_only_the_entry_is_exported():
    assert exported_functions(ModVorel.__file__) == ["PyInit_ModVorel"]


@pytest.mark.parametrize("interface", INTERFACES)
def test_interface_submodules(interface):
    word = interface.lower()
    sub = getattr(Vorel, interface)
    assert sub.__doc__ == "Submodule for " + interface
    assert sys.modules["ModVorel.Vorel." + interface] is sub
    assert own_attributes(sub) == sorted(interface + s for s in ["Sync", "Async", "SyncService", "AsyncService"])
    docs = {
        "Sync": "Submodule for %sSync" % word,
        "Async": "Submodule for %sAsync" % word,
        "SyncService": "Sync service implementation for %sSync" % word,
        "AsyncService": "Async service implementation for %sSync" % word,
    }
    for suffix, doc in docs.items():
        assert getattr(sub, interface + suffix).__doc__ == doc
    for suffix in ["Sync", "Async"]:
        client_module = getattr(sub, interface + suffix)
        assert own_attributes(client_module) == sorted([interface + suffix, "staticGetClient"])
        cls = getattr(client_module, interface + suffix)
        assert issubclass(cls, pyqamapi.ClientRrEntityBaseDelegate)
        assert cls.__doc__ is None
        members = [name for name in vars(cls) if not name.startswith("_")]
        assert members == ENTITY_METHODS + COMMANDS[interface]
        for command in COMMANDS[interface]:
            assert getattr(cls, command).__doc__.endswith("\n\n" + command + "\n")
        assert client_module.staticGetClient.__doc__.count("Return new instance of Client Rr Entity delegate") == 2
    for suffix in ["SyncService", "AsyncService"]:
        service_module = getattr(sub, interface + suffix)
        assert own_attributes(service_module) == ["registerService"]
        assert "Internal registration of the service" in service_module.registerService.__doc__


def test_async_service_docstring_names_the_sync_word():
    assert Vorel.AltCmds.AltCmdsAsyncService.__doc__ == "Async service implementation for altcmdsSync"


ENUMS = [
    # name, count, first, last
    ("AltForwardCommandId", 29, "ALD_LG_BC_ENABLE", "ALD_GR4_MOT_TP_BC_AUTO"),
    ("AltForwardCommandParamId", 2, "ALD_LG_WC_SET_POS", "ALD_LG_WC_MOVE_VELOCITY"),
    ("AzForwardCommandId", 36, "AZ_LG_BC_STR", "AZD_GR8_MOT_TP_BC_AUTO"),
    ("AzForwardCommandParamId", 2, "AZD_LG_WC_SET_POS", "AZD_LG_WC_MOVE_VELOCITY"),
]


@pytest.mark.parametrize("name,count,first,last", ENUMS)
def test_enumerations(name, count, first, last):
    enum = getattr(Vorel, name)
    members = enum.__members__
    assert len(members) == count
    assert [m.value for m in members.values()] == list(range(count))
    assert list(members)[0] == first and list(members)[-1] == last
    # exported: every member is an attribute of Vorel itself
    for member_name, member in members.items():
        assert getattr(Vorel, member_name) is member
    assert enum(count - 1).name == last
    assert int(getattr(enum, last)) == count - 1
    assert enum(99).name == "???"
    with pytest.raises(TypeError):
        enum(-1)
    with pytest.raises(TypeError):
        enum(2 ** 32)


def test_enumerations_compare_by_number():
    assert Vorel.AzForwardCommandId.AZD_GR8_MOT_TP_BC_AUTO.value == 35
    assert Vorel.AZD_GR8_MOT_TP_BC_AUTO is Vorel.AzForwardCommandId.AZD_GR8_MOT_TP_BC_AUTO
    assert Vorel.AltForwardCommandId.ALD_LG_BC_ENABLE == Vorel.AzForwardCommandId.AZ_LG_BC_STR
    assert Vorel.AltForwardCommandId.ALD_LG_BC_MOVE_VELOCITY == 2
    assert Vorel.ALD_LG_WC_MOVE_VELOCITY != Vorel.AZD_LG_WC_SET_POS
    assert not (Vorel.ALD_LG_BC_ENABLE == None)  # noqa: E711
    with pytest.raises(TypeError):
        Vorel.ALD_LG_BC_ENABLE < Vorel.ALD_LG_BC_DISABLE


@pytest.mark.parametrize("interface", INTERFACES)
def test_no_constructors(interface):
    for suffix in ["Sync", "Async"]:
        cls = getattr(getattr(getattr(Vorel, interface), interface + suffix), interface + suffix)
        with pytest.raises(TypeError, match="No constructor defined"):
            cls()


def test_keywords_refused():
    factory = pyqamapi.ZocFactory()
    with pytest.raises(TypeError):
        Vorel.AltCmds.AltCmdsSync.staticGetClient(factory, uri="yrk://127.0.0.1:1/x", qos=pyqamapi.RrQoSList(),
                                                  properties={})


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=60, env=dict(os.environ))


def test_import_without_pyqamapi_fails_with_its_cause():
    result = run_python("""
        import sys
        sys.modules["pyqamapi"] = None   # blocks the import
        try:
            import ModVorel
        except ImportError as e:
            print(type(e).__name__, "|", e, "|", type(e.__cause__).__name__, "|", e.__cause__)
            print("ModQelif" in sys.modules)
    """)
    lines = result.stdout.splitlines()
    assert lines[0].startswith("ImportError | initialization failed | ModuleNotFoundError |"), result.stderr
    assert "pyqamapi" in lines[0]
    assert lines[1] == "False"
