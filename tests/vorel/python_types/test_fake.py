"""The factory functions seen from the core's side, through a recording Qam
instance: merged properties, the type's names, the URI text, null results."""
import pytest

import ModVorel
import pyqamapi
from vorel_catalogue import TYPE_NAMES

Vorel = ModVorel.Vorel
FACTORIES = [("staticGetSubscriber", "getSubscriber"), ("staticGetPublisher", "getPublisher"),
             ("staticGetMrvSubscriber", "getMrvSubscriber")]


@pytest.mark.parametrize("type_name", TYPE_NAMES)
def test_each_factory_names_its_type_library_first(factory, fake, type_name):
    cls = getattr(Vorel, type_name)
    for function, kind in FACTORIES:
        assert getattr(cls, function)(factory, "fake://host/names", pyqamapi.PsQoSList(), {}) is None
    assert cls.staticCreateDataEntity(fake) is None
    calls = [(c["kind"], c["libraryName"], c["typeName"]) for c in fake.calls()]
    assert calls == [(kind, "vorel", type_name) for _, kind in FACTORIES] + [("createDataEntity", "vorel", type_name)]


def test_caller_properties_lie_over_the_defaults(factory, fake):
    fake.setDefaultProperty("a", "1")
    fake.setDefaultProperty("b", "2")
    given = {"b": "3", "c": "4"}
    qos = pyqamapi.PsQoSList()
    qos.append(pyqamapi.Latency(0.5))
    Vorel.TrackTarget.staticGetPublisher(factory, "fake://host/merge", qos, given)
    Vorel.TrackTarget.staticGetPublisher(factory, "fake://host/merge", pyqamapi.PsQoSList(), {})
    merged, defaults_only = fake.calls()
    assert merged["properties"] == {"a": "1", "b": "3", "c": "4"} and merged["qosCount"] == 1
    assert defaults_only["properties"] == {"a": "1", "b": "2"} and defaults_only["qosCount"] == 0
    assert given == {"b": "3", "c": "4"} and fake.getDefaultProperties() == {"a": "1", "b": "2"}


def test_a_uri_object_and_its_text_reach_the_core_alike(factory, fake):
    text = "fake://host:4711/uri/path"
    for function, _ in FACTORIES:
        getattr(Vorel.XY, function)(factory, pyqamapi.Uri(text), pyqamapi.PsQoSList(), {})
        getattr(Vorel.XY, function)(factory, text, pyqamapi.PsQoSList(), {})
    assert [c["uri"] for c in fake.calls()] == [text] * 6
    for refused in [None, 5]:
        with pytest.raises(TypeError):
            Vorel.XY.staticGetSubscriber(factory, refused, pyqamapi.PsQoSList(), {})
    with pytest.raises(TypeError):
        Vorel.XY.staticGetSubscriber(factory, text, [], {})
    with pytest.raises(TypeError):
        Vorel.XY.staticGetSubscriber(factory, text, pyqamapi.PsQoSList(), {"a": 1})
    assert len(fake.calls()) == 6


def test_a_core_failure_reaches_python_unchanged(factory, fake):
    fake.failWith("no such topic here")
    for function, _ in FACTORIES:
        with pytest.raises(pyqamapi.QamException, match="^no such topic here$"):
            getattr(Vorel.AuxSv, function)(factory, "fake://host/fail", pyqamapi.PsQoSList(), {})
