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


class CountingAccess(pyqamapi.InMemoryDataAccess):
    """A client that records, as it goes, what reached it while it lived."""

    def __init__(self, qam, gone):
        super().__init__(qam)
        self.gone = gone

    def __del__(self):
        self.gone.append((self.writes(), self.reads(), self.lastEntityType()))


class Holder:
    """A data-access object whose client nobody else holds: each ref() makes a
    new one, which lives only as long as the returned reference."""

    def __init__(self, qam):
        self.qam = qam
        self.gone = []

    def ref(self):
        return CountingAccess(self.qam, self.gone).ref()


def test_the_client_lives_through_the_call(qam):
    holder = Holder(qam)
    value = Vorel.XY.staticCreateDataEntityDa(holder)
    assert type(value) is Vorel.XY and (value.getX(), value.getY()) == (0.0, 0.0)
    assert holder.gone == [(0, 0, "")], "the client went with the call"
    value.setX(2.5)
    value._internalWriteDa(holder)
    info = pyqamapi.SampleInfo()
    value._internalReadDa(holder, info)
    # Each call had a fresh client that served it before it went: the write
    # and the read each reached theirs, and the read found no write there.
    assert [(writes, reads) for writes, reads, _ in holder.gone] == [(0, 0), (1, 0), (0, 1)]
    assert all("XY" in entity_type for _, _, entity_type in holder.gone[1:]), holder.gone
    assert (info.valid, info.sequenceNumber) == (False, 1)
    assert value.getX() == 2.5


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
