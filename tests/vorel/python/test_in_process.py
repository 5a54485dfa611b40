"""A Python client calling a Python server in the same process, over YRK: the
client's thread gives the GIL up while it waits, the server's thread takes it
for the Python method, and the reply makes its way back."""
import concurrent.futures

import pytest

import ModQelif
import pyqamapi
from ModVorel import Vorel
from qam_pytest import free_port


class Axis:
    def __init__(self, asynchronous):
        self.asynchronous = asynchronous
        self.executor = concurrent.futures.ThreadPoolExecutor(max_workers=1)

    def MoveVelocity(self, velocity):
        if velocity < 0:
            raise ModQelif.QelException("negative velocity")
        reply = "moving at %g" % velocity
        return self.executor.submit(lambda: reply) if self.asynchronous else reply


@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync server", "async server"])
def test_python_client_and_python_server(factory, closing, asynchronous):
    port = free_port()
    server = factory.getServer("yrk://127.0.0.1:%d/" % port)
    axis = Axis(asynchronous)
    service = Vorel.AltCmds.AltCmdsAsyncService if asynchronous else Vorel.AltCmds.AltCmdsSyncService
    service.registerService(server, "AltCmds", axis)
    uri = "yrk://127.0.0.1:%d/AltCmds" % port
    sync = Vorel.AltCmds.AltCmdsSync.staticGetClient(factory, uri, pyqamapi.RrQoSList(), {})
    closing(sync)
    async_ = Vorel.AltCmds.AltCmdsAsync.staticGetClient(factory, uri, pyqamapi.RrQoSList(), {})
    closing(async_)
    sync.asyncConnect().wait_for(10.0)
    assert sync.MoveVelocity(1.0) == "moving at 1"
    assert async_.MoveVelocity(2.5).get() == "moving at 2.5"
    if not asynchronous:
        with pytest.raises(ModQelif.QelException, match="^negative velocity$"):
            sync.MoveVelocity(-1.0)
    futures = [async_.MoveVelocity(float(i)) for i in range(20)]
    assert [f.get() for f in futures] == ["moving at %g" % i for i in range(20)]
    axis.executor.shutdown()
