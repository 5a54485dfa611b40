"""The eight classes of every measurement type: members in registration
order, docstrings, no constructors, one base relation, positional arguments
only."""
import itertools

import pytest

import binding_members
import tamric_support as ts
from binding_members import SUFFIXES, registered_members
from tamric_support import Tamric, TYPES


def expected_members(type_name, suffix):
    fields = [(field.accessor, field.name) for field in ts.CATALOGUE[type_name]]
    return binding_members.expected_members(type_name, suffix, fields)


def doc_lines(member):
    doc = member.__doc__ or ""
    return [line for line in doc.splitlines() if line.strip()]


CLASSES = [(t, s) for t in TYPES for s in SUFFIXES]


@pytest.mark.parametrize("type_name,suffix", CLASSES, ids=["%s%s" % c for c in CLASSES])
def test_members_in_order_with_docstrings(type_name, suffix):
    cls = ts.cls(type_name, suffix)
    expected = expected_members(type_name, suffix)
    assert registered_members(cls) == [n for n, _ in expected]
    for name, doc in expected:
        if isinstance(vars(cls)[name], property):
            assert vars(cls)[name].__doc__ == doc, name
            continue
        lines = doc_lines(getattr(cls, name))
        if doc is None:
            # The signature only.
            assert lines == ["close(self: ModTamric.Tamric.%sSubscriber) -> None" % type_name]
        else:
            assert doc in lines, (name, lines)


@pytest.mark.parametrize("type_name,suffix", CLASSES, ids=["%s%s" % c for c in CLASSES])
def test_no_constructor(type_name, suffix):
    cls = ts.cls(type_name, suffix)
    assert cls.__doc__ is None
    assert cls.__module__ == "ModTamric.Tamric"
    with pytest.raises(TypeError) as raised:
        cls()
    assert str(raised.value) == "ModTamric.Tamric.%s%s: No constructor defined!" % (type_name, suffix)


def test_only_publisher_derives_from_instance_publisher():
    classes = [ts.cls(t, s) for t, s in CLASSES]
    related = [(a.__name__, b.__name__) for a, b in itertools.permutations(classes, 2) if issubclass(a, b)]
    assert related == [(t + "Publisher", t + "InstancePublisher") for t in TYPES]


@pytest.mark.parametrize("type_name", TYPES)
def test_statics_name_later_classes_by_native_type(type_name):
    # The value's statics are registered before its companion classes exist,
    # so their signatures give the companions' C++ names; the companions'
    # members, registered after, give Python names.
    cls = ts.cls(type_name)
    native = "vek::qam::ps::Subscriber<tamric::%s>" % type_name
    assert native in cls.staticGetSubscriber.__doc__
    assert native in cls.staticSubscribe.__doc__
    assert "vek::qam::ps::DataEventFilter<tamric::%s>" % type_name in cls.staticGetDataEventFilter.__doc__
    publisher = ts.cls(type_name, "Publisher")
    assert doc_lines(publisher.createInstancePublisher)[0] == (
        "createInstancePublisher(self: ModTamric.Tamric.{T}Publisher, arg0: ModTamric.Tamric.{T}) "
        "-> ModTamric.Tamric.{T}InstancePublisher".format(T=type_name))


@pytest.mark.parametrize("type_name", TYPES)
def test_uri_overload_first(type_name):
    doc = doc_lines(ts.cls(type_name).staticGetSubscriber)
    overloads = [line for line in doc if line[:2] in ("1.", "2.")]
    assert len(overloads) == 2
    assert "arg1: pyqamapi.Uri" in overloads[0]
    assert "arg1: str" in overloads[1]
