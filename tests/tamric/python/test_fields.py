"""Field kinds of the measurement types on the entities of both middlewares:
integers take an int of the field's exact range (no float, no wrapping),
float fields store single precision, double fields store the value."""
import math

import pytest

import pyqamapi
import tamric_support as ts

# (kind, value set, what the getter then returns; TypeError: refused)
CASES = [
    ("U32", 0, 0),
    ("U32", 4294967295, 4294967295),
    ("U32", -1, TypeError),
    ("U32", 2 ** 32, TypeError),
    ("U32", 1.0, TypeError),
    ("U32", "1", TypeError),
    ("I32", -2 ** 31, -2 ** 31),
    ("I32", 2 ** 31 - 1, 2 ** 31 - 1),
    ("I32", 2 ** 31, TypeError),
    ("I32", -2 ** 31 - 1, TypeError),
    ("I32", 2.0, TypeError),
    ("U8", 0, 0),
    ("U8", 255, 255),
    ("U8", 256, TypeError),
    ("U8", -1, TypeError),
    ("U8", 1.0, TypeError),
    ("FLOAT", 0.1, 0.10000000149011612),
    ("FLOAT", 3, 3.0),
    ("FLOAT", -2.5, -2.5),
    ("FLOAT", "0.1", TypeError),
    ("DOUBLE", 0.1, 0.1),
    ("DOUBLE", 3, 3.0),
    ("DOUBLE", -1e300, -1e300),
    ("DOUBLE", None, TypeError),
]

# Every field of every type that has the case's kind.
FIELD_CASES = [(t, f, value, result) for kind, value, result in CASES
               for t in ts.TYPES for f in ts.CATALOGUE[t] if f.kind == kind]


def case_id(case):
    t, f, value, result = case
    return "%s.%s=%r" % (t, f.accessor, value)


@pytest.fixture(params=["dds", "opcua"])
def qam(request, factory):
    # Entities need no peer: the middleware's Qam instance makes them.
    return factory.getQam({"dds": "dds://1", "opcua": "opc.tcp://127.0.0.1:4840"}[request.param])


@pytest.mark.parametrize("type_name,field,value,result", FIELD_CASES, ids=[case_id(c) for c in FIELD_CASES])
def test_field_kinds(qam, type_name, field, value, result):
    entity = ts.cls(type_name).staticCreateDataEntity(qam)
    before = field.get(entity)
    if result is TypeError:
        with pytest.raises(TypeError):
            field.set(entity, value)
        assert field.get(entity) == before
    else:
        field.set(entity, value)
        got = field.get(entity)
        assert got == result and type(got) is type(result)


@pytest.mark.parametrize("type_name", ts.TYPES)
def test_distinct_values_in_every_field(qam, type_name):
    entity = ts.fill(ts.cls(type_name).staticCreateDataEntity(qam), type_name)
    assert ts.values(entity, type_name) == ts.expected(type_name)
    clone = entity.clone()
    assert ts.values(clone, type_name) == ts.expected(type_name)
    for field in ts.CATALOGUE[type_name]:
        field.set(clone, 0)
    assert ts.values(entity, type_name) == ts.expected(type_name)


@pytest.mark.parametrize("type_name", ts.TYPES)
def test_keyless(qam, type_name):
    cls = ts.cls(type_name)
    entity = ts.fill(cls.staticCreateDataEntity(qam), type_name)
    assert entity.hasKey() is False
    assert entity.keyEquals(entity) is False
    assert entity.keyEquals(entity.clone()) is False
    key = entity.cloneKey()
    assert key is not entity and not any(ts.values(key, type_name))
    with pytest.raises(TypeError):
        entity.keyEquals(None)
    other = ts.TYPES[(ts.TYPES.index(type_name) + 1) % len(ts.TYPES)]
    with pytest.raises(TypeError):
        entity.keyEquals(ts.cls(other).staticCreateDataEntity(qam))
    with pytest.raises(TypeError):
        entity.keyEquals(other=entity)
    with pytest.raises(AttributeError):
        entity.extra = 1


def test_float_field_keeps_nan_and_infinity(qam):
    float_fields = [(t, f) for t in ts.TYPES for f in ts.CATALOGUE[t] if f.kind == "FLOAT"]
    t, f = float_fields[0]
    entity = ts.cls(t).staticCreateDataEntity(qam)
    f.set(entity, float("inf"))
    assert f.get(entity) == math.inf
    f.set(entity, float("nan"))
    assert math.isnan(f.get(entity))


class FreshClient:
    """A data-access object whose ref() returns a client nothing else holds:
    the binding must keep it until the client call returns."""

    def __init__(self, qam, result=None):
        self.qam = qam
        self.result = result

    def ref(self):
        if self.result is not None:
            return self.result
        return pyqamapi.InMemoryDataAccess(self.qam).ref()


@pytest.mark.parametrize("type_name", ["AzMeasurements", "AuxMeasurements"])
def test_data_access_keeps_the_client_for_the_call(qam, type_name):
    cls = ts.cls(type_name)
    entity = cls.staticCreateDataEntityDa(FreshClient(qam))
    assert type(entity) is cls and ts.values(entity, type_name) == [0] * len(ts.CATALOGUE[type_name])
    ts.fill(entity, type_name)
    entity._internalWriteDa(FreshClient(qam))
    info = pyqamapi.SampleInfo()
    entity._internalReadDa(FreshClient(qam), info)  # a fresh client has seen no write: nothing valid
    assert info.valid is False
    assert ts.values(entity, type_name) == ts.expected(type_name)  # the in-memory client leaves values alone


@pytest.mark.parametrize("client,error", [
    (object(), AttributeError),
    ("none", TypeError),
    ("int", RuntimeError),
])
def test_data_access_refusals(qam, client, error):
    cls = ts.cls("PowerMeasurements")
    if client == "none":
        client = FreshClient(qam, result=None)
        client.ref = lambda: None
    elif client == "int":
        client = FreshClient(qam, result=3)
    entity = cls.staticCreateDataEntity(qam)
    for call in (lambda: cls.staticCreateDataEntityDa(client), lambda: entity._internalWriteDa(client),
                 lambda: entity._internalReadDa(client, pyqamapi.SampleInfo())):
        with pytest.raises(error):
            call()
