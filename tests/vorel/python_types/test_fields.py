"""Field accessors by kind, one table per kind over every field of the
catalogue, the value members, and every field of every type surviving a
publication."""
import gc

import pytest

import ModQelif
import ModVorel
import pyqamapi
from conftest import all_events_filter
from vorel_catalogue import TYPE_NAMES, fields_of_kind, fill, values_of

Vorel = ModVorel.Vorel


def field_id(case):
    return f"{case[0]}.{case[2]}"


def new_value(qam, type_name):
    return getattr(Vorel, type_name).staticCreateDataEntity(qam)


@pytest.mark.parametrize("case", fields_of_kind("DOUBLE"), ids=field_id)
def test_double_fields(qam, case):
    type_name, accessor, _, _ = case
    value = new_value(qam, type_name)
    get, set_ = getattr(value, "get" + accessor), getattr(value, "set" + accessor)
    assert get() == 0.0
    set_(-1.5)
    assert get() == -1.5
    set_(2)
    assert get() == 2.0 and type(get()) is float
    with pytest.raises(TypeError):
        set_("1.0")
    assert get() == 2.0


@pytest.mark.parametrize("case", fields_of_kind("BOOL"), ids=field_id)
def test_bool_fields(qam, case):
    type_name, accessor, _, _ = case
    value = new_value(qam, type_name)
    get, set_ = getattr(value, "get" + accessor), getattr(value, "set" + accessor)
    assert get() is False
    for given, stored in [(True, True), (None, False), (2.5, True), (0, False), (False, False)]:
        set_(given)
        assert get() is stored, given
    set_(True)
    with pytest.raises(TypeError):
        set_("yes")
    assert get() is True


@pytest.mark.parametrize("case", fields_of_kind("STRING"), ids=field_id)
def test_string_fields(qam, case):
    type_name, accessor, _, _ = case
    value = new_value(qam, type_name)
    get, set_ = getattr(value, "get" + accessor), getattr(value, "set" + accessor)
    assert get() == ""
    set_("Gr\u00fc\u00dfe \u2713 \U0001f52d")
    assert get() == "Gr\u00fc\u00dfe \u2713 \U0001f52d"
    set_(b"raw bytes")
    assert get() == "raw bytes"
    with pytest.raises(TypeError):
        set_(5)
    set_(b"\xff\xfe not UTF-8")
    with pytest.raises(UnicodeDecodeError):
        get()


@pytest.mark.parametrize("case", fields_of_kind("ENUM"), ids=field_id)
def test_enum_fields(qam, case):
    type_name, accessor, _, enum_name = case
    enum = getattr(Vorel, enum_name)
    other = Vorel.AzForwardCommandParamId if enum is Vorel.AltForwardCommandParamId else Vorel.AltForwardCommandParamId
    value = new_value(qam, type_name)
    get, set_ = getattr(value, "get" + accessor), getattr(value, "set" + accessor)
    first, second = list(enum.__members__.values())
    assert get() == first and type(get()) is enum
    set_(second)
    assert get() == second and int(get()) == 1
    for refused in [0, 1, list(other.__members__.values())[0], None]:
        with pytest.raises(TypeError):
            set_(refused)
    # An enumeration object of a value outside the enumeration reaches the
    # entity, which refuses it.
    with pytest.raises(pyqamapi.QamException, match=f"Invalid {enum_name} value: 5"):
        set_(enum(5))
    assert get() == second


def nested_cases():
    return [(t, a, f, ft) for t, a, f, ft in fields_of_kind("ENTITY")]


def new_nested(qam, field_type):
    if field_type == "CommonSvParameters":
        return ModQelif.CommonSvParameters()
    return getattr(Vorel, field_type).staticCreateDataEntity(qam)


def probe(nested):
    """A getter and setter of one value of a nested entity."""
    if isinstance(nested, ModQelif.CommonSvParameters):
        return nested.getDisplay_value, nested.setDisplay_value, "shown", "other"
    return nested.getPoff_ra, nested.setPoff_ra, 1.25, 2.5


@pytest.mark.parametrize("case", nested_cases(), ids=field_id)
def test_nested_entity_fields(qam, case):
    type_name, accessor, _, field_type = case
    value = new_value(qam, type_name)
    get, set_ = getattr(value, "get" + accessor), getattr(value, "set" + accessor)

    # The getter's object is a view of the entity's own part.
    view = get()
    read, write, a, b = probe(view)
    write(a)
    assert probe(get())[0]() == a

    # The setter copies: a later change of the given object is not seen.
    given = new_nested(qam, field_type)
    given_read, given_write, _, _ = probe(given)
    given_write(b)
    set_(given)
    given_write(a)
    assert probe(get())[0]() == b and read() == b

    # A clone has a part of its own.
    clone = value.clone()
    probe(getattr(clone, "get" + accessor)())[1](a)
    assert probe(get())[0]() == b

    with pytest.raises(TypeError, match="None"):
        set_(None)
    with pytest.raises(TypeError):
        set_(value)
    assert probe(get())[0]() == b

    # The view shares ownership of its entity's storage: it outlives the entity.
    del get, set_, clone, value
    gc.collect()
    assert read() == b


@pytest.mark.parametrize("type_name", TYPE_NAMES)
def test_value_members(qam, type_name):
    cls = getattr(Vorel, type_name)
    value = cls.staticCreateDataEntity(qam)
    fill(value, type_name, 1)
    clone = value.clone()
    assert type(clone) is cls and clone is not value
    assert values_of(clone, type_name) == values_of(value, type_name)
    fill(clone, type_name, 2)
    assert values_of(value, type_name) != values_of(clone, type_name)
    # No vorel type has key fields.
    assert value.hasKey() is False
    assert value.keyEquals(value) is False and value.keyEquals(clone) is False
    assert values_of(value.cloneKey(), type_name) == values_of(cls.staticCreateDataEntity(qam), type_name)
    with pytest.raises(TypeError):
        value.keyEquals(None)
    first, second = cls.staticMakeVector(), cls.staticMakeVector()
    assert first == [] and first is not second
    del clone
    assert values_of(value, type_name)  # the clone's going leaves the value intact


@pytest.mark.parametrize("type_name", TYPE_NAMES)
def test_every_field_survives_publication(entities, uri, type_name):
    publisher, subscriber = entities.pair(type_name, uri)
    sample = publisher.createDataEntity()
    fill(sample, type_name, 7)
    publisher.publish(sample, 2.0)
    events = subscriber.readDataEvents(all_events_filter(type_name), 1, 10.0)
    assert len(events) == 1
    assert values_of(events[0].getData(), type_name) == values_of(sample, type_name)
    assert values_of(events[0].data, type_name) != values_of(publisher.createDataEntity(), type_name)
