"""Python servers of the seven interfaces, called by a C++ client process
(vorel_py_peer client): every argument kind, and how each failure of a Python
implementation reaches the client."""
import concurrent.futures
import gc
import sys
import threading
import time

import pytest

import ModQelif
import pyqamapi
import qamfake
from ModVorel import Vorel
from vorel_commands import COMMANDS



def notation(args):
    if not args:
        return "-"
    (value,) = args
    if isinstance(value, bool):
        return "b:%d" % value
    if isinstance(value, float):
        return "d:%.17g" % value
    if isinstance(value, str):
        return "s:" + value.encode().hex()
    if isinstance(value, (Vorel.AltForwardCommandId, Vorel.AzForwardCommandId)):
        return "e:%d|%s" % (int(value), type(value).__name__)
    return "other:" + type(value).__name__


class Recorder:
    """Serves every command of an interface by echoing its argument; the
    asynchronous form answers through a future completed by another thread."""

    def __init__(self, interface, asynchronous):
        self.interface = interface
        self.asynchronous = asynchronous
        self.calls = []
        for command in COMMANDS[interface]:
            setattr(self, command, self._command(command))

    def _command(self, command):
        def call(*args):
            self.calls.append((command, args))
            reply = "%s.%s(%s)" % (self.interface, command, notation(args))
            if not self.asynchronous:
                return reply
            future = concurrent.futures.Future()
            threading.Timer(0.01, future.set_result, (reply,)).start()
            return future
        return call


def serve(factory, port, interface, implementation, asynchronous):
    server = factory.getServer("yrk://127.0.0.1:%d/" % port)
    service = getattr(getattr(Vorel, interface), interface + ("AsyncService" if asynchronous else "SyncService"))
    assert service.registerService(server, interface, implementation) is None
    return server


# interface, command, argument in the peer's notation, what Python receives
ROWS = [
    ("AltCmds", "ForwardCommand", "e:28", "e:28|AltForwardCommandId"),
    ("AltCmds", "Reset", "-", "-"),
    ("AltCmds", "Enable", "-", "-"),
    ("AltCmds", "Disable", "-", "-"),
    ("AltCmds", "InitEncoders", "-", "-"),
    ("AltCmds", "Move", "d:1.25", "d:1.25"),
    ("AltCmds", "MoveVelocity", "d:-0.5", "d:-0.5"),
    ("AzCmds", "ForwardCommand", "e:0", "e:0|AzForwardCommandId"),
    ("AzCmds", "Reset", "-", "-"),
    ("AzCmds", "Move", "d:359.75", "d:359.75"),
    ("AzCmds", "MoveVelocity", "d:3", "d:3"),
    ("TrackCmds", "SetObservingWavelength", "d:6.5e-07", "d:%.17g" % 6.5e-07),
    ("TrackCmds", "Stop", "-", "-"),
    ("M5PosCmds", "Move", "s:" + "park \u00e9".encode().hex(), "s:" + "park \u00e9".encode().hex()),
    ("M5PosCmds", "SetPosition", "d:-12.5", "d:-12.5"),
    ("PowerCmds", "Power", "s:" + b"on".hex(), "s:" + b"on".hex()),
    ("FlCmds", "SetFlow", "s:" + b"".hex(), "s:"),
    ("FlCmds", "SetAir", "s:" + b"air".hex(), "s:" + b"air".hex()),
    ("AuxCmds", "Light", "b:1", "b:1"),
    ("AuxCmds", "Light", "b:0", "b:0"),
]


@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "async"])
def test_every_argument_kind_reaches_python(factory, client_peer, asynchronous):
    recorders = {i: Recorder(i, asynchronous) for i in COMMANDS}
    server = None
    for interface, recorder in recorders.items():
        server = serve(factory, client_peer.port, interface, recorder, asynchronous)
    peer = client_peer()
    for variant in ["sync", "async"]:
        for interface, command, argument, received in ROWS:
            outcome = peer.call(variant, interface, command, argument)
            expected = "%s.%s(%s)" % (interface, command, received)
            assert outcome == ("OK", expected.encode()), (variant, interface, command)


def test_string_that_is_no_utf8_fails_before_the_method(factory, client_peer):
    recorder = Recorder("M5PosCmds", False)
    serve(factory, client_peer.port, "M5PosCmds", recorder, False)
    outcome = client_peer().call("sync", "M5PosCmds", "Move", "s:" + b"\xff\xfe".hex())
    assert outcome[0] == "ERR" and outcome[2].startswith(REMOTE + b"UnicodeDecodeError: "), outcome
    assert recorder.calls == []


class SharedCarrierError(Exception):
    kept = []

    def _cpp_exception_factory(self, args):
        carrier = pyqamapi.QamException(*args)._cpp_exception_factory(args)
        SharedCarrierError.kept.append(carrier)
        return carrier


class ReturningCarrierError(Exception):
    def _cpp_exception_factory(self, args):
        return qamfake.returningCarrier()


class ArgsRecordingError(Exception):
    seen = []

    def _cpp_exception_factory(self, args):
        ArgsRecordingError.seen.append(args)
        return ModQelif.QelException(*args)._cpp_exception_factory(args)


class Failing:
    """PowerCmds whose Power(mode) fails in the way mode names; FlCmds
    without SetAir."""

    def __init__(self, asynchronous):
        self.asynchronous = asynchronous

    def answer(self, value):
        if not self.asynchronous:
            return value
        future = concurrent.futures.Future()
        future.set_result(value)
        return future

    def Power(self, mode):
        if mode == "value":
            raise ValueError("bad value")
        if mode == "qel":
            raise ModQelif.QelException("no power today")
        if mode == "qam":
            raise pyqamapi.QamException("qam failure")
        if mode == "args":
            raise ArgsRecordingError("first", 2)
        if mode == "shared":
            raise SharedCarrierError("shared")
        if mode == "returning":
            raise ReturningCarrierError("returns")
        if mode == "none":
            return self.answer(None)
        if mode == "int":
            return self.answer(5)
        if mode == "bytes":
            return self.answer(b"raw bytes")
        if mode == "str":
            return self.answer("text")
        if not self.asynchronous:
            raise AssertionError("no mode " + mode)
        if mode == "plain":
            return "not a future"
        if mode == "cancelled":
            future = concurrent.futures.Future()
            future.cancel()
            return future
        if mode == "dropped":
            return concurrent.futures.Future()  # never completed, nobody keeps it
        if mode == "failed":
            future = concurrent.futures.Future()
            future.set_exception(ValueError("failed later"))
            return future
        if mode == "failed qel":  # translated as a synchronous server's failure is
            future = concurrent.futures.Future()
            future.set_exception(ModQelif.QelException("no power later"))
            return future
        raise AssertionError("no mode " + mode)

    def SetFlow(self, value):
        return self.answer("flow " + value)


def power(peer, mode):
    return peer.call("sync", "PowerCmds", "Power", "s:" + mode.encode().hex())


# How the client reports a failure the server answered with code 7.
REMOTE = b"Code:7 Message:"

# mode, the class the client raises, the start of its text (None: a reply)
BOTH_FORMS = [
    ("str", None, b"text"),
    ("bytes", None, b"raw bytes"),
    ("value", "UnhandledRemoteException", b"ValueError: bad value"),
    ("qam", "UnhandledRemoteException", b"qam failure"),
    ("none", "UnhandledRemoteException", b"Unable to cast Python instance of type <class 'NoneType'>"),
    ("int", "UnhandledRemoteException", b"Unable to cast Python instance of type <class 'int'>"),
    ("shared", "UnhandledRemoteException", b"Unable to move from Python "),
    ("returning", "UnhandledRemoteException", b"Python implementation exception handler - unknown error"),
]
SYNC_ONLY = [
    ("qel", "QelException", b"no power today"),
]
ASYNC_ONLY = [
    ("plain", "UnhandledRemoteException", b"AttributeError: "),
    ("cancelled", "UnhandledRemoteException", b"CancelledError"),
    ("failed", "UnhandledRemoteException", b"ValueError: failed later"),
    ("failed qel", "QelException", b"no power later"),
    ("dropped", "UnhandledRemoteException", b""),
]


@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "async"])
def test_failures_reach_the_client(factory, client_peer, asynchronous):
    serve(factory, client_peer.port, "PowerCmds", Failing(asynchronous), asynchronous)
    serve(factory, client_peer.port, "FlCmds", Failing(asynchronous), asynchronous)
    peer = client_peer()
    rows = BOTH_FORMS + (ASYNC_ONLY if asynchronous else SYNC_ONLY)
    for mode, error, text in rows:
        outcome = power(peer, mode)
        if error is None:
            assert outcome == ("OK", text), mode
        else:
            prefix = REMOTE if error == "UnhandledRemoteException" else b""
            assert outcome[:2] == ("ERR", error) and outcome[2].startswith(prefix + text), (mode, outcome)
    shared = [o for o in [power(peer, "shared")]][0]
    assert shared[2].endswith(b" instance: instance has multiple references"), shared
    missing = peer.call("sync", "FlCmds", "SetAir", "s:" + b"x".hex())
    assert missing[:2] == ("ERR", "UnhandledRemoteException") and missing[2].startswith(REMOTE + b"AttributeError: ")
    assert peer.call("sync", "FlCmds", "SetFlow", "s:" + b"x".hex()) == ("OK", b"flow x")
    SharedCarrierError.kept.clear()


def test_carrier_factory_gets_the_arguments(factory, client_peer):
    serve(factory, client_peer.port, "PowerCmds", Failing(False), False)
    ArgsRecordingError.seen.clear()
    assert power(client_peer(), "args")[:2] == ("ERR", "QelException")
    assert ArgsRecordingError.seen == [["first", 2]]


def test_service_survives_dropping_python_references(factory, client_peer):
    recorder = Recorder("AuxCmds", False)
    before = sys.getrefcount(recorder)
    serve(factory, client_peer.port, "AuxCmds", recorder, False)
    assert sys.getrefcount(recorder) == before + 1
    calls = recorder.calls
    del recorder
    gc.collect()
    assert client_peer().call("sync", "AuxCmds", "Light", "b:1") == ("OK", b"AuxCmds.Light(b:1)")
    assert calls == [("Light", (True,))]


def test_one_object_under_two_names(factory, client_peer):
    recorder = Recorder("PowerCmds", False)
    server = factory.getServer("yrk://127.0.0.1:%d/" % client_peer.port)
    Vorel.PowerCmds.PowerCmdsSyncService.registerService(server, "PowerCmds", recorder)
    Vorel.PowerCmds.PowerCmdsSyncService.registerService(server, "Other", recorder)
    peer = client_peer()
    assert peer.call("sync", "PowerCmds", "Power", "s:" + b"a".hex()) == ("OK", b"PowerCmds.Power(s:61)")
    assert peer.call("sync", "PowerCmds/Other", "Power", "s:" + b"b".hex()) == ("OK", b"PowerCmds.Power(s:62)")
    assert recorder.calls == [("Power", ("a",)), ("Power", ("b",))]


def test_refused_registration_leaves_no_reference(factory):
    fake = qamfake.instance()
    fake.reset()
    server = factory.getServer("fake://host/")
    fake.failWith("service refused")
    implementation = Recorder("AltCmds", False)
    before = sys.getrefcount(implementation)
    try:
        with pytest.raises(pyqamapi.QamException, match="^service refused$"):
            Vorel.AltCmds.AltCmdsSyncService.registerService(server, "alt", implementation)
        assert sys.getrefcount(implementation) == before
    finally:
        fake.reset()


def test_registration_arguments_are_checked_by_the_binding(factory):
    qamfake.instance().reset()
    with pytest.raises(TypeError):
        Vorel.AltCmds.AltCmdsSyncService.registerService(None, "alt", object())
    with pytest.raises(TypeError):
        Vorel.AltCmds.AltCmdsSyncService.registerService(factory.getServer("fake://host/"), 5, object())


def test_adapter_released_on_a_middleware_thread(factory):
    # The server's last copy of an adapter may go on a thread without the
    # GIL; the adapter takes it to drop its Python reference.
    fake = qamfake.instance()
    fake.reset()
    finalised = threading.Event()

    class Implementation:
        def __del__(self):
            finalised.set()

    Vorel.AuxCmds.AuxCmdsAsyncService.registerService(factory.getServer("fake://host/"), "aux", Implementation())
    gc.collect()
    assert not finalised.is_set()
    fake.dropEntitiesOnThread()
    assert finalised.is_set()
    fake.reset()
