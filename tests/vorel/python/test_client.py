"""Python clients of the seven interfaces against a C++ process serving them
(vorel_py_peer serve): every command, synchronous and asynchronous, and what
the clients, their futures and their connection listeners do around it."""
import datetime
import threading
import time

import pytest

import ModQelif
import pyqamapi
from ModVorel import Vorel


def client_of(factory, peer, interface, variant, qos=None):
    submodule = getattr(getattr(Vorel, interface), interface + variant)
    client = submodule.staticGetClient(factory, peer.uri(interface), qos or pyqamapi.RrQoSList(), {})
    assert type(client) is getattr(submodule, interface + variant)
    client.asyncConnect().wait_for(10.0)
    return client


def text(value):
    return "%.17g" % value


# interface, command, arguments, how the server echoes the argument
ROWS = [
    ("AltCmds", "ForwardCommand", (Vorel.ALD_LG_BC_FST_STP,), "e:8"),
    ("AltCmds", "Reset", (), "-"),
    ("AltCmds", "Enable", (), "-"),
    ("AltCmds", "Disable", (), "-"),
    ("AltCmds", "InitEncoders", (), "-"),
    ("AltCmds", "Move", (1.25,), "d:1.25"),
    ("AltCmds", "MoveVelocity", (-2.5,), "d:-2.5"),
    ("AzCmds", "ForwardCommand", (Vorel.AZD_GR8_MOT_TP_BC_AUTO,), "e:35"),
    ("AzCmds", "Reset", (), "-"),
    ("AzCmds", "Enable", (), "-"),
    ("AzCmds", "Disable", (), "-"),
    ("AzCmds", "InitEncoders", (), "-"),
    ("AzCmds", "Move", (181.5,), "d:181.5"),
    ("AzCmds", "MoveVelocity", (0.125,), "d:0.125"),
    ("TrackCmds", "SetObservingWavelength", (0.5,), "d:0.5"),
    ("TrackCmds", "Stop", (), "-"),
    ("M5PosCmds", "Move", ("park",), "s:" + b"park".hex()),
    ("M5PosCmds", "SetPosition", (12.0,), "d:12"),
    ("PowerCmds", "Power", ("on \u00b0",), "s:" + "on \u00b0".encode().hex()),
    ("FlCmds", "SetFlow", ("3 l/min",), "s:" + b"3 l/min".hex()),
    ("FlCmds", "SetAir", ("off",), "s:" + b"off".hex()),
    ("AuxCmds", "Light", (True,), "b:1"),
    ("AuxCmds", "Light", (False,), "b:0"),
]


@pytest.mark.parametrize("variant", ["Sync", "Async"])
def test_every_command_reaches_the_server(factory, server_peer, closing, variant):
    clients = {}
    for interface, command, arguments, echoed in ROWS:
        if interface not in clients:
            clients[interface] = client_of(factory, server_peer, interface, variant)
            closing(clients[interface])
        result = getattr(clients[interface], command)(*arguments)
        if variant == "Async":
            assert type(result) is pyqamapi.StringFuture
            result = result.get()
        assert result == "%s.%s(%s)" % (interface, command, echoed), (interface, command)


def test_service_description_outlives_close(factory, server_peer):
    sync = client_of(factory, server_peer, "AltCmds", "Sync")
    async_ = client_of(factory, server_peer, "AltCmds", "Async")
    before = (sync.serviceDescription(), async_.serviceDescription())
    assert before[0] != before[1]
    sync.close()
    sync.close()  # a second close returns at once
    async_.close()
    assert (sync.serviceDescription(), async_.serviceDescription()) == before
    with pytest.raises(pyqamapi.IllegalStateException, match="ClientAsync closed"):
        sync.Reset()


def test_get_qam_is_the_factorys(factory, server_peer, closing):
    client = client_of(factory, server_peer, "PowerCmds", "Sync")
    closing(client)
    assert client.getQam().getMiddleware() == "yrk"


@pytest.mark.parametrize("variant", ["Sync", "Async"])
def test_server_qel_exception(factory, server_peer, closing, variant):
    client = client_of(factory, server_peer, "M5PosCmds", variant)
    closing(client)
    with pytest.raises(ModQelif.QelException, match="^axis busy$"):
        result = client.Move("qel:axis busy")
        if variant == "Async":
            result.get()


def test_reply_time_runs_out(factory, server_peer, closing):
    qos = pyqamapi.RrQoSList([pyqamapi.ReplyTime(0.3)])
    client = client_of(factory, server_peer, "PowerCmds", "Sync", qos)
    closing(client)
    with pytest.raises(pyqamapi.TimeoutException, match="^timeout$"):
        client.Power("sleep:2000")


def test_second_async_connect_while_pending(factory, closing):
    from qam_pytest import free_port
    client = Vorel.AltCmds.AltCmdsAsync.staticGetClient(
        factory, "yrk://127.0.0.1:%d/AltCmds" % free_port(), pyqamapi.RrQoSList(), {})
    closing(client)
    pending = client.asyncConnect()
    assert pending.wait_for(0.0) == pyqamapi.FutureStatus.timeout
    with pytest.raises(pyqamapi.QamException, match="^Connect called with already set promise$"):
        client.asyncConnect()


def test_async_connect_when_connected_is_ready(factory, server_peer, closing):
    client = client_of(factory, server_peer, "AuxCmds", "Async")
    closing(client)
    assert client.asyncConnect().wait_for(0.0) == pyqamapi.FutureStatus.ready


def test_futures(factory, server_peer, closing):
    client = client_of(factory, server_peer, "PowerCmds", "Async")
    closing(client)
    pending = client.Power("sleep:700")
    assert pending.valid()
    assert pending.wait_for(0.0) == pyqamapi.FutureStatus.timeout
    assert pending.wait_for(datetime.timedelta(seconds=10)) == pyqamapi.FutureStatus.ready
    assert pending.wait_for(0.0) == pyqamapi.FutureStatus.ready
    failed = client.Power("qel:no power")
    failed.wait()  # a failure is waited for, not raised
    with pytest.raises(ModQelif.QelException):
        failed.get()
    assert pending.get() == "PowerCmds.Power(s:%s)" % b"sleep:700".hex()
    assert not pending.valid()  # taken


@pytest.mark.parametrize("timeout", [1e10, datetime.timedelta.max], ids=["1e10 s", "timedelta.max"])
def test_a_long_wait_for_waits_until_ready(factory, server_peer, closing, timeout):
    client = client_of(factory, server_peer, "PowerCmds", "Async")
    closing(client)
    pending = client.Power("sleep:300")
    assert pending.wait_for(timeout) == pyqamapi.FutureStatus.ready


def test_a_duration_beyond_timedelta_days_is_refused_not_wrapped():
    # Days that wrap to 5 when narrowed to int.
    days = 2 ** 32 + 5
    with pytest.raises(OverflowError):
        pyqamapi.ReplyTime(float(days * 86400)).getTimeout()
    assert pyqamapi.ReplyTime(datetime.timedelta.max).getTimeout() == datetime.timedelta(
        days=datetime.timedelta.max.days, seconds=86399, milliseconds=999)


def test_future_outlives_its_client(factory, server_peer):
    client = client_of(factory, server_peer, "PowerCmds", "Async")
    pending = client.Power("sleep:3000")
    del client  # destroying the delegate closes the client
    assert pending.valid()
    assert pending.wait_for(10.0) == pyqamapi.FutureStatus.ready
    with pytest.raises(pyqamapi.QamException, match="^Client disconnected$"):
        pending.get()


def test_closed_client_refuses_commands(factory, server_peer):
    client = client_of(factory, server_peer, "AltCmds", "Async")
    client.close()
    with pytest.raises(pyqamapi.IllegalStateException, match="^ClientAsync closed$"):
        client.Reset()
    with pytest.raises(pyqamapi.IllegalStateException, match="^ClientAsync closed$"):
        client.asyncConnect()


def wait_until(predicate, seconds=15.0):
    deadline = time.monotonic() + seconds
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.02)
    return predicate()


def test_connection_listener_sees_connect_and_loss(factory, closing):
    from conftest import Peer
    from qam_pytest import free_port
    port = free_port()
    client = Vorel.AltCmds.AltCmdsSync.staticGetClient(
        factory, "yrk://127.0.0.1:%d/AltCmds" % port, pyqamapi.RrQoSList(), {})
    closing(client)
    seen, dropped_seen = [], []
    lock = threading.Lock()

    def listener(connected):
        with lock:
            seen.append(connected)

    registration = client.registerConnectionListener(listener)
    assert type(registration) is pyqamapi.ListenerRegistration
    client.registerConnectionListener(lambda connected: dropped_seen.append(connected))  # dropped at once
    none_registration = client.registerConnectionListener(None)  # harmless
    peer = Peer("serve", port)
    try:
        assert peer.process.stdout.readline().strip() == "READY"
        assert wait_until(lambda: True in seen), seen
    finally:
        peer.kill()
    assert wait_until(lambda: seen[-1] is False), seen
    assert dropped_seen == []
    del registration, none_registration
