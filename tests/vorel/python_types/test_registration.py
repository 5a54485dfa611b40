"""What the module registers for each data type: the eight classes, their
members in order with docstrings and signatures, no constructors, the one
base relation, positional arguments only."""
import pytest

import ModVorel
import binding_members
from binding_members import SUFFIXES, registered_members
from vorel_catalogue import FIELDS, TYPE_NAMES

Vorel = ModVorel.Vorel


def expected_members(name, suffix):
    fields = [(accessor, field) for _, _, accessor, field in FIELDS[name]]
    return binding_members.expected_members(name, suffix, fields)


def docstring_of(cls, member):
    """The member's own docstring without pybind11's signature lines."""
    attribute = cls.__dict__[member]
    if isinstance(attribute, property):
        return attribute.__doc__
    function = getattr(cls, member)
    lines = function.__doc__.rstrip("\n").split("\n")
    # "sig\n\ndoc" for one overload; overloads repeat "N. sig\n\ndoc".
    return lines[-1] if len(lines) > 1 else None


def test_the_catalogue_types_have_their_eight_classes_in_order():
    names = [n for n in Vorel.__dict__ if isinstance(Vorel.__dict__[n], type)]
    for type_name in TYPE_NAMES:
        expected = [type_name + s for s in SUFFIXES]
        start = names.index(type_name)
        assert names[start:start + 8] == expected
    assert len(TYPE_NAMES) == 17


@pytest.mark.parametrize("type_name", TYPE_NAMES)
@pytest.mark.parametrize("suffix", SUFFIXES)
def test_members_in_order_with_their_docstrings(type_name, suffix):
    cls = getattr(Vorel, type_name + suffix)
    expected = expected_members(type_name, suffix)
    assert registered_members(cls) == [m for m, _ in expected]
    for member, doc in expected:
        assert docstring_of(cls, member) == doc, member


def test_signatures_name_the_classes_of_every_member_kind():
    def signature(cls, member, overload=None):
        doc = getattr(cls, member).__doc__
        prefix = f"{overload}. {member}(" if overload else member + "("
        line = next(l for l in doc.split("\n") if l.startswith(prefix))
        return line.split(". ", 1)[1] if overload else line

    v = "ModVorel.Vorel."
    # A class registered after the member is named by its C++ type: the
    # value's statics come before the companion classes.
    n = "vek::qam::ps::"
    cases = [
        (Vorel.AltAz, "getAlt", None, f"getAlt(self: {v}AltAz) -> float"),
        (Vorel.AltAz, "setAlt", None, f"setAlt(self: {v}AltAz, arg0: float) -> None"),
        (Vorel.AltSv, "getParked", None, f"getParked(self: {v}AltSv) -> bool"),
        (Vorel.AltSv, "setState", None, f"setState(self: {v}AltSv, arg0: str) -> None"),
        (Vorel.AltSv, "getCommon", None, f"getCommon(self: {v}AltSv) -> ModQelif.CommonSvParameters"),
        (Vorel.TrackTarget, "setCorrection", None,
         f"setCorrection(self: {v}TrackTarget, arg0: {v}PointingCorrection) -> None"),
        (Vorel.AltForwardCommandParam, "getTag", None,
         f"getTag(self: {v}AltForwardCommandParam) -> {v}AltForwardCommandParamId"),
        (Vorel.AltAz, "keyEquals", None, f"keyEquals(self: {v}AltAz, arg0: {v}AltAz) -> bool"),
        (Vorel.AltAz, "_internalReadDa", None,
         f"_internalReadDa(self: {v}AltAz, arg0: object, arg1: pyqamapi.SampleInfo) -> None"),
        (Vorel.AltAz, "staticGetSubscriber", 1,
         f"staticGetSubscriber(arg0: pyqamapi.ZocFactory, arg1: pyqamapi.Uri, arg2: pyqamapi.PsQoSList, "
         f"arg3: dict[str, str]) -> {n}Subscriber<vorel::AltAz>"),
        (Vorel.AltAz, "staticGetPublisher", 2,
         f"staticGetPublisher(arg0: pyqamapi.ZocFactory, arg1: str, arg2: pyqamapi.PsQoSList, "
         f"arg3: dict[str, str]) -> {n}Publisher<vorel::AltAz>"),
        (Vorel.AltAz, "staticMakeVector", None, f"staticMakeVector() -> list[{v}AltAz]"),
        (Vorel.AltAz, "staticSubscribeAsync", None,
         f"staticSubscribeAsync(arg0: {n}Subscriber<vorel::AltAz>, arg1: {n}DataEventFilter<vorel::AltAz>, "
         f"arg2: Callable[[{n}Subscriber<vorel::AltAz>, {n}DataEvent<vorel::AltAz>], None]) -> "
         f"pyqamapi.Subscription"),
        (Vorel.AltAz, "staticSubscribeAsyncNotifier", None,
         f"staticSubscribeAsyncNotifier(arg0: {n}Subscriber<vorel::AltAz>, arg1: {n}DataEventFilter<vorel::AltAz>, "
         f"arg2: Callable[[{n}Subscriber<vorel::AltAz>], None]) -> pyqamapi.Subscription"),
        (Vorel.AltAzPublisher, "createInstancePublisher", None,
         f"createInstancePublisher(self: {v}AltAzPublisher, arg0: {v}AltAz) -> {v}AltAzInstancePublisher"),
        (Vorel.AltAzDataEventFilter, "setInstanceEvents", None,
         f"setInstanceEvents(self: {v}AltAzDataEventFilter, arg0: set[pyqamapi.InstanceEvent]) -> "
         f"{v}AltAzDataEventFilter"),
        (Vorel.AltAzSubscriber, "read", None, f"read(self: {v}AltAzSubscriber, arg0: int) -> list[{v}AltAz]"),
        (Vorel.AltAzSubscriber, "loanedRead", None,
         f"loanedRead(self: {v}AltAzSubscriber) -> {v}AltAzLoanedDataEntity"),
    ]
    for cls, member, overload, expected in cases:
        assert signature(cls, member, overload) == expected
    # The timeout's text is the shared timeout conversion's; the rest is ours.
    poll = signature(Vorel.AltAzSubscriber, "poll")
    assert poll.startswith(f"poll(self: {v}AltAzSubscriber, arg0: int, arg1: ") and poll.endswith(") -> int")
    read_events = signature(Vorel.AltAzSubscriber, "readDataEvents")
    assert read_events.startswith(f"readDataEvents(self: {v}AltAzSubscriber, arg0: {v}AltAzDataEventFilter, "
                                  "arg1: int, arg2: ")
    assert read_events.endswith(f") -> list[{v}AltAzDataEvent]")


@pytest.mark.parametrize("type_name", TYPE_NAMES)
def test_no_class_can_be_constructed(type_name):
    for suffix in SUFFIXES:
        with pytest.raises(TypeError, match="No constructor defined"):
            getattr(Vorel, type_name + suffix)()


@pytest.mark.parametrize("type_name", TYPE_NAMES)
def test_only_the_publisher_derives_from_the_instance_publisher(type_name):
    classes = {s: getattr(Vorel, type_name + s) for s in SUFFIXES}
    for a, cls_a in classes.items():
        for b, cls_b in classes.items():
            related = a == b or (a, b) == ("Publisher", "InstancePublisher")
            assert issubclass(cls_a, cls_b) == related, (a, b)


def test_keyword_arguments_are_refused(qam):
    value = Vorel.AltAz.staticCreateDataEntity(qam)
    with pytest.raises(TypeError):
        value.setAlt(arg0=1.0)
    with pytest.raises(TypeError):
        Vorel.AltAz.staticCreateDataEntity(qam=qam)
    assert value.getAlt() == 0.0
