"""The stand-ins of the framework's Python modules: what ModVorel and
ModTamric rely on of them."""
import datetime
import math

import pytest

import ModQelif
import pyqamapi

ms = datetime.timedelta(milliseconds=1)

TIMEOUTS = [
    # given, milliseconds
    (datetime.timedelta(seconds=1.5), 1500),
    (0.0015, 1),
    (1.9999, 1999),
    (datetime.timedelta(microseconds=-1), 0),
    (-0.0009, 0),
    (-0.0011, -1),
    (datetime.timedelta(milliseconds=-1), -1),
    (datetime.timedelta.max, datetime.timedelta.max // ms),
    (0.0, 0),
]


@pytest.mark.parametrize("given,millis", TIMEOUTS)
def test_timeouts_drop_the_fraction_toward_zero(given, millis):
    assert pyqamapi.ReplyTime(given).getTimeout() == datetime.timedelta(milliseconds=millis)


@pytest.mark.parametrize("given,error", [
    (5, TypeError),
    (True, TypeError),
    ("1.0", TypeError),
    (None, TypeError),
    (math.nan, ValueError),
    (math.inf, ValueError),
    (-math.inf, ValueError),
    (1e300, ValueError),
])
def test_timeouts_refused(given, error):
    with pytest.raises(error):
        pyqamapi.ReplyTime(given)


def test_qos_lists_are_opaque_lists():
    rr = pyqamapi.RrQoSList()
    rr.append(pyqamapi.ReplyTime(0.25))
    assert len(rr) == 1 and rr[0].getTimeout() == datetime.timedelta(milliseconds=250)
    ps = pyqamapi.PsQoSList([pyqamapi.Latency(0.1), pyqamapi.Deadline(datetime.timedelta(seconds=2))])
    assert [q.getDuration() for q in ps] == [datetime.timedelta(milliseconds=100), datetime.timedelta(seconds=2)]
    with pytest.raises(TypeError):
        rr.append(pyqamapi.Latency(0.1))


EXCEPTIONS = [
    pyqamapi.TimeoutException, pyqamapi.IllegalStateException, pyqamapi.UnhandledRemoteException,
    pyqamapi.DataEntityNullException, pyqamapi.HashMismatchException, ModQelif.QelException,
]


@pytest.mark.parametrize("cls", EXCEPTIONS + [pyqamapi.QamException])
def test_exception_family_carries_its_native_exception(cls):
    assert issubclass(cls, pyqamapi.QamException) and issubclass(cls, Exception)
    carrier = cls("text", 2)._cpp_exception_factory(["text", 2])
    assert type(carrier) is pyqamapi.QamPythonExceptionObjectPtr


def test_uri():
    uri = pyqamapi.Uri("yrk://127.0.0.1:5000/alt")
    assert (uri.string(), uri.scheme(), uri.host(), uri.port(), uri.path()) == \
        ("yrk://127.0.0.1:5000/alt", "yrk", "127.0.0.1", "5000", "/alt")
    with pytest.raises(ValueError):
        pyqamapi.Uri("not a uri")


def test_common_sv_parameters_are_creatable():
    common = ModQelif.CommonSvParameters()
    common.setTimestamp(12.5)
    common.setQuality(True)
    common.setDisplay_value("ok")
    assert (common.getTimestamp(), common.getQuality(), common.getDisplay_value()) == (12.5, True, "ok")


def test_in_memory_data_access_counts_reads_and_writes():
    factory = pyqamapi.ZocFactory()
    access = pyqamapi.InMemoryDataAccess(factory.getQam("yrk://127.0.0.1:1/x"))
    client = access.ref()
    assert isinstance(client, pyqamapi.DataAccessSync)
    assert (access.reads(), access.writes()) == (0, 0)
    client.close()


def test_instance_state_and_event():
    assert int(pyqamapi.InstanceState.ANY) == 2
    assert [int(e) for e in pyqamapi.InstanceEvent.__members__.values()] == [0, 1, 2]
