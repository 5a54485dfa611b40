"""The eight classes of every measurement type: members in registration
order, docstrings, no constructors, one base relation, positional arguments
only."""
import itertools

import pytest

import tamric_support as ts
from tamric_support import Tamric, TYPES

# Members of each class after the value's field accessors, in registration
# order, with their docstrings (None: no docstring).
VALUE_MEMBERS = [
    ("clone", "Create clone of this instance"),
    ("cloneKey", "Create clone of this instance, only key fields are copied"),
    ("keyEquals", "Test equality of key with another instance and return boolean result"),
    ("hasKey", "Check whether entity has a key"),
    ("_internalReadDa", "read instance value trough DataAccess client"),
    ("_internalWriteDa", "write instance value trough DataAccess client"),
    ("staticGetSubscriber", "Factory method, returning new instance of the Subscriber"),
    ("staticGetPublisher", "Factory method, returning new instance of the Publisher"),
    ("staticGetMrvSubscriber", "Factory method, returning new instance of the MrvSubscriber"),
    ("staticGetDataEventFilter", "Factory method, returning new instance of DataEventFilter"),
    ("staticCreateDataEntity", "Create new instance of the DataEntity"),
    ("staticCreateDataEntityDa", "Create new instance of the DataEntity trough DataAccess client"),
    ("staticMakeVector", "Return new empty vector container for DataEntity"),
    ("staticSubscribe", "Subscribe to events to be polled"),
    ("staticSubscribeAsync", "Subscribe to events asynchronously"),
    ("staticSubscribeAsyncNotifier", "Subscribe to new data events asynchronously"),
]

COMPANION_MEMBERS = {
    "InstancePublisher": [
        ("createDataEntity", "Create new {T} instance"),
        ("close", "Close this instance of the publisher"),
        ("publish", "Publish data instance or raise TimeoutException on timeout"),
        ("publishWithTimestamp", "Publish data instance with user supplied timestamp or raise TimeoutException on timeout"),
        ("getQam", "Return reference to the corresponding QAM instance"),
    ],
    "Publisher": [
        ("createInstancePublisher", "Create new instance of the Instance Publisher for {T}"),
    ],
    "DataEvent": [
        ("hasValidData", "Return indication whether event instance holds valid data"),
        ("getInstanceState", "Return instance state"),
        ("getInstanceEvent", "Return instance event"),
        ("getData", "Return data instance"),
        ("getSourceTimestamp", "Return sample timestamp"),
        ("data", "Data property"),
        ("event", "Event property"),
        ("state", "State property"),
        ("sourceTimestamp", "SourceTimestamp property"),
    ],
    "DataEventFilter": [
        ("setInstance", "Set filter instance"),
        ("setInstanceState", "Set filter instance state"),
        ("setInstanceEvents", "Set filter instance events"),
        ("getInstance", "Return filter instance"),
        ("getInstanceState", "Return filter instance state"),
        ("getInstanceEvents", "Return Filter instance events"),
        ("instance", "Topic instance property"),
        ("state", "Instance state property"),
        ("events", "Instance events property"),
    ],
    "LoanedDataEntity": [
        ("getData", "Return loaned data entity"),
        ("close", "Close and shutdown this instance"),
    ],
    "Subscriber": [
        ("close", None),
        ("createDataEntity", "Create new data entity"),
        ("read", "read up to given number of samples, 0 = read all"),
        ("readInstance", "read instance"),
        ("readInstanceValue", "read instance value"),
        ("loanedRead", "loaned read"),
        ("loanedReadInstance", "loaned read instance"),
        ("readDataEvents", "read data events"),
        ("poll", "synchronous poll for events"),
    ],
    "MrvSubscriber": [
        ("close", "close MRV subscriber and release all resources"),
        ("readMostRecent", "read most recent values"),
    ],
}


def expected_members(type_name, suffix):
    if suffix == "":
        accessors = []
        for field in ts.CATALOGUE[type_name]:
            accessors += [("get" + field.accessor, "Return " + field.name), ("set" + field.accessor, "Set " + field.name)]
        return accessors + VALUE_MEMBERS
    return [(n, d and d.format(T=type_name)) for n, d in COMPANION_MEMBERS[suffix]]


def registered_members(cls):
    # The class dictionary keeps the registration order; pybind11 adds
    # __init__ and its own conduit to every class.
    return [n for n in vars(cls) if not (n.startswith("__") or n.startswith("_pybind11"))]


def doc_lines(member):
    doc = member.__doc__ or ""
    return [line for line in doc.splitlines() if line.strip()]


CLASSES = [(t, s) for t in TYPES for s in [""] + list(COMPANION_MEMBERS)]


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
