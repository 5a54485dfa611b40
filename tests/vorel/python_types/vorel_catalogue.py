"""The vorel data types and their fields, read from the one catalogue the
bindings are generated from (vorel/DataTypeCatalog.h), and the values the
tests and the compiled peer give a sample of a seed."""
import re
from pathlib import Path

CATALOGUE = Path(__file__).resolve().parents[3] / "vorel" / "DataTypeCatalog.h"


def _read():
    text = CATALOGUE.read_text().replace("\\\n", " ")
    bodies = {}
    for line in text.splitlines():
        match = re.match(r"\s*#define (VOREL_\w+_FIELDS)\(F\)(.*)", line)
        if match:
            bodies[match.group(1)] = match.group(2)

    def fields(macro):
        body = bodies[macro]
        alias = re.fullmatch(r"\s*(VOREL_\w+_FIELDS)\(F\)\s*", body)
        if alias:
            return fields(alias.group(1))
        return [
            (kind, field_type, accessor, field)
            for kind, field_type, accessor, field in re.findall(r"F\((\w+), (\w+), (\w+), (\w+)\)", body)
        ]

    # X(Type, FieldList, YrkTypeHash)
    rows = re.findall(r"X\((\w+), (VOREL_\w+_FIELDS), 0x[0-9a-f]+u\)", text)
    return [(name, fields(macro)) for name, macro in rows]


# [(type name, [(kind, field type, accessor, field), ...]), ...] in catalogue order.
TYPES = _read()
TYPE_NAMES = [name for name, _ in TYPES]
FIELDS = dict(TYPES)


def fields_of_kind(kind):
    """(type, accessor, field, field type) of every field of a kind, all types."""
    return [
        (name, accessor, field, field_type)
        for name, fields in TYPES
        for k, field_type, accessor, field in fields
        if k == kind
    ]


# The values of a seed, the same rules as tests/vorel/python_types/peer.cpp.
def double_of(seed, index):
    return seed * 100 + index + 0.25


def bool_of(seed, index):
    return (seed + index) % 2 == 1


def string_of(seed, index):
    return f"s{seed}-{index}-\u00e9"


def enum_of(seed, index):
    return (seed + index) % 2


def fill(sample, type_name, seed):
    """Writes the values of the seed into every field of the sample; nested
    entities through the views their getters return."""
    for index, (kind, field_type, accessor, field) in enumerate(FIELDS[type_name]):
        setter = getattr(sample, "set" + accessor)
        getter = getattr(sample, "get" + accessor)
        if kind == "DOUBLE":
            setter(double_of(seed, index))
        elif kind == "BOOL":
            setter(bool_of(seed, index))
        elif kind == "STRING":
            setter(string_of(seed, index))
        elif kind == "ENUM":
            setter(type(getter())(enum_of(seed, index)))
        elif field_type == "CommonSvParameters":
            common = getter()
            common.setTimestamp(seed * 100 + index + 0.5)
            common.setQuality((seed + index) % 2 == 0)
            common.setDisplay_value(f"c{seed}-{index}")
        else:
            correction = getter()
            for j, (_, _, nested, _) in enumerate(FIELDS[field_type]):
                getattr(correction, "set" + nested)(seed * 1000 + index * 10 + j + 0.125)


def values_of(sample, type_name):
    """{field: value} of every field, nested entities as field.nested."""
    values = {}
    for kind, field_type, accessor, field in FIELDS[type_name]:
        value = getattr(sample, "get" + accessor)()
        if kind == "ENTITY":
            if field_type == "CommonSvParameters":
                values[field + ".timestamp"] = value.getTimestamp()
                values[field + ".quality"] = value.getQuality()
                values[field + ".display_value"] = value.getDisplay_value()
            else:
                for _, _, nested, nested_field in FIELDS[field_type]:
                    values[field + "." + nested_field] = getattr(value, "get" + nested)()
        elif kind == "ENUM":
            values[field] = int(value)
        else:
            values[field] = value
    return values


def parse_text(text):
    """The peer's text of a sample ("field=value;...") as {field: value}, with
    numbers and flags converted like values_of gives them."""
    values = {}
    for item in text.split(";"):
        if not item:
            continue
        name, value = item.split("=", 1)
        values[name] = value
    return values


def same_as_text(values, text_values):
    """Whether the values of a Python sample equal the peer's text of one."""
    if set(values) != set(text_values):
        return False
    for name, value in values.items():
        text = text_values[name]
        if isinstance(value, bool):
            if text != ("1" if value else "0"):
                return False
        elif isinstance(value, float):
            if float(text) != value:
                return False
        elif isinstance(value, int):
            if int(text) != value:
                return False
        elif text != value:
            return False
    return True
