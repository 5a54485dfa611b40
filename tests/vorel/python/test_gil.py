"""Other Python threads run while a thread waits in the middleware, and
listener registrations never wait for the client's lock with the GIL held."""
import time

import pyqamapi
import qamfake
from ModVorel import Vorel
from qam_pytest import Ticker


def test_ticker_runs_during_client_creation(factory, qos):
    fake = qamfake.instance()
    fake.reset()
    fake.block()
    # Only the ticker can release the fake: without the GIL released, this
    # call would never return.
    ticker = Ticker(then=fake.release)
    assert Vorel.AltCmds.AltCmdsSync.staticGetClient(factory, "fake://h:1/x", qos, {}) is None
    assert ticker.stop() >= 20
    fake.reset()


def test_ticker_runs_during_a_command_and_a_wait(factory, server_peer, closing):
    sync = Vorel.PowerCmds.PowerCmdsSync.staticGetClient(factory, server_peer.uri("PowerCmds"),
                                                         pyqamapi.RrQoSList(), {})
    closing(sync)
    sync.asyncConnect().wait_for(10.0)
    ticker = Ticker()
    before = ticker.ticks
    sync.Power("sleep:500")
    assert ticker.ticks - before >= 5
    ticker.stop()
    async_ = Vorel.PowerCmds.PowerCmdsAsync.staticGetClient(factory, server_peer.uri("PowerCmds"),
                                                           pyqamapi.RrQoSList(), {})
    closing(async_)
    pending = async_.Power("sleep:2000")
    ticker = Ticker()
    before = ticker.ticks
    assert pending.wait_for(0.5) == pyqamapi.FutureStatus.timeout
    assert ticker.ticks - before >= 5
    ticker.stop()


def test_listener_registration_while_changes_are_delivered(factory, closing):
    from conftest import Peer
    from qam_pytest import free_port
    port = free_port()
    client = Vorel.AltCmds.AltCmdsSync.staticGetClient(factory, "yrk://127.0.0.1:%d/AltCmds" % port,
                                                       pyqamapi.RrQoSList(), {})
    closing(client)
    seen = []

    def slow(connected):
        time.sleep(0.05)  # gives up the GIL while the event thread holds the list lock
        seen.append(connected)

    keep = [client.registerConnectionListener(slow) for _ in range(5)]
    for round in range(2):
        peer = Peer("serve", port)
        assert peer.process.stdout.readline().strip() == "READY"
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            registration = client.registerConnectionListener(slow)
            del registration
        peer.kill()
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            keep.append(client.registerConnectionListener(slow))
            keep.pop()
    client.close()
    del keep
    assert True in seen
