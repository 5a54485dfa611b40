"""The eight classes of every measurement type: members in registration
order, docstrings, no constructors, one base relation, positional arguments
only; and the catalogue the bindings are generated from holds the ICD's
fields."""
import itertools

import pytest

import icd_fields
import tamric_support as ts
from binding_members import SUFFIXES, check_families
from tamric_support import Tamric, TYPES


def test_the_catalogue_holds_the_icds_fields():
    assert TYPES == list(icd_fields.TAMRIC)
    for type_name in TYPES:
        fields = ts.CATALOGUE[type_name]
        assert [(f.name, f.kind) for f in fields] == icd_fields.TAMRIC[type_name], type_name
        assert [f.accessor for f in fields] == [icd_fields.accessor(f) for f, _ in icd_fields.TAMRIC[type_name]]


@pytest.mark.parametrize("type_name", list(icd_fields.TAMRIC))
def test_the_eight_classes_of_each_type(type_name):
    check_families(Tamric, type_name, [(icd_fields.accessor(f), f) for f, _ in icd_fields.TAMRIC[type_name]])


CLASSES = [(t, s) for t in TYPES for s in SUFFIXES]


def doc_lines(member):
    doc = member.__doc__ or ""
    return [line for line in doc.splitlines() if line.strip()]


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
