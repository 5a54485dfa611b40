"""What the module registers for each data type: the eight classes, their
members in order with docstrings and signatures, no constructors, the one
base relation, positional arguments only; and the catalogue the bindings are
generated from holds the ICD's fields."""
import pytest

import ModVorel
import icd_fields
from binding_members import check_families
from vorel_catalogue import TYPES

Vorel = ModVorel.Vorel


def test_the_catalogue_holds_the_icds_fields():
    assert [name for name, _ in TYPES] == list(icd_fields.VOREL)
    for name, fields in TYPES:
        assert [(field, field_type) for _, field_type, _, field in fields] == icd_fields.VOREL[name], name
        assert [accessor for _, _, accessor, _ in fields] == [icd_fields.accessor(f) for f, _ in icd_fields.VOREL[name]]


@pytest.mark.parametrize("type_name", list(icd_fields.VOREL))
def test_the_eight_classes_of_each_type(type_name):
    check_families(Vorel, type_name, [(icd_fields.accessor(f), f) for f, _ in icd_fields.VOREL[type_name]])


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


def test_keyword_arguments_are_refused(qam):
    value = Vorel.AltAz.staticCreateDataEntity(qam)
    with pytest.raises(TypeError):
        value.setAlt(arg0=1.0)
    with pytest.raises(TypeError):
        Vorel.AltAz.staticCreateDataEntity(qam=qam)
    assert value.getAlt() == 0.0
