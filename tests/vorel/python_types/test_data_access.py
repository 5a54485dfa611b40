"""Values read, written and created through a data-access object's client."""
import pytest

import ModVorel
import pyqamapi

Vorel = ModVorel.Vorel


@pytest.fixture
def data_access(qam):
    access = pyqamapi.InMemoryDataAccess(qam)
    yield access
    access.close()


def test_values_go_through_the_client(data_access):
    value = Vorel.AltSv.staticCreateDataEntityDa(data_access)
    assert type(value) is Vorel.AltSv and value.getAngle() == 0.0
    info = pyqamapi.SampleInfo()
    value._internalWriteDa(data_access)
    value._internalReadDa(data_access, info)
    assert (data_access.writes(), data_access.reads()) == (1, 1)
    assert "AltSv" in data_access.lastEntityType()
    assert info.valid and info.sequenceNumber == 1


class Holder:
    """A data-access object whose client nobody else holds."""

    def __init__(self, qam):
        self.qam = qam

    def ref(self):
        return pyqamapi.InMemoryDataAccess(self.qam).ref()


def test_the_client_lives_through_the_call(qam):
    holder = Holder(qam)
    value = Vorel.XY.staticCreateDataEntityDa(holder)
    value._internalWriteDa(holder)
    value._internalReadDa(holder, pyqamapi.SampleInfo())


class NoRef:
    pass


class RefNotCallable:
    ref = 5


class RefReturns:
    def __init__(self, result):
        self.result = result

    def ref(self):
        return self.result


class RefRaises:
    def ref(self):
        raise LookupError("no client today")


@pytest.mark.parametrize("bad, error, text", [
    (NoRef(), AttributeError, "ref"),
    (RefNotCallable(), TypeError, "not callable"),
    (RefReturns(None), TypeError, "None"),
    (RefReturns(5), RuntimeError, "int.*DataAccessSync"),
    (RefRaises(), LookupError, "no client today"),
], ids=["no ref", "ref not callable", "ref gives None", "ref gives another type", "ref raises"])
def test_a_bad_data_access_object_touches_nothing(qam, bad, error, text):
    value = Vorel.AltAz.staticCreateDataEntity(qam)
    value.setAlt(1.5)
    info = pyqamapi.SampleInfo()
    for call in [lambda: value._internalReadDa(bad, info), lambda: value._internalWriteDa(bad),
                 lambda: Vorel.AltAz.staticCreateDataEntityDa(bad)]:
        with pytest.raises(error, match=text):
            call()
    assert value.getAlt() == 1.5 and not info.valid


def test_the_sample_info_is_required(qam, data_access):
    value = Vorel.AltAz.staticCreateDataEntity(qam)
    with pytest.raises(TypeError):
        value._internalReadDa(data_access, None)
    assert data_access.reads() == 0
