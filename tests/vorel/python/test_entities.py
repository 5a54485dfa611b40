"""Commands with a data-entity argument, from a Python client to the C++
server and from the C++ client to Python servers."""
import concurrent.futures
import threading

import pytest

import pyqamapi
from ModVorel import Vorel
from test_server import serve

FIELDS = {
    "AltAz": [("Alt", 1.5), ("Az", 2.25)],
    "RaDec": [("Ra", 10.5), ("Dec", -20.25)],
    "XY": [("X", 0.125), ("Y", 7.0)],
    "PresetArgs": [("Ra", 1.0), ("Dec", 2.0), ("Proper_motion_ra", 3.0), ("Proper_motion_dec", 4.0),
                   ("Epoch", "J2000 \u00e9"), ("Parallax", 5.0), ("Radvel", 6.0), ("Rshift", 7.0),
                   ("Velocity_offset_ra", 8.0), ("Velocity_offset_dec", 9.0), ("Wavelength", 10.0)],
    "AltForwardCommandParam": [("Tag", 1), ("Value", 2.5)],
    "AzForwardCommandParam": [("Tag", 0), ("Value", -3.5)],
}

TAG_ENUMS = {"AltForwardCommandParam": "AltForwardCommandParamId", "AzForwardCommandParam": "AzForwardCommandParamId"}

# interface, command, argument type, the client's text for None
ROWS = [
    ("AltCmds", "SetForwardCommandParam", "AltForwardCommandParam", "Parameter param is NULL"),
    ("AzCmds", "SetForwardCommandParam", "AzForwardCommandParam", "Parameter param is NULL"),
    ("TrackCmds", "Preset", "PresetArgs", "Parameter targetArgs is NULL"),
    ("TrackCmds", "UpdateTarget", "PresetArgs", "Parameter targetArgs is NULL"),
    ("TrackCmds", "SkyOffset", "RaDec", "Parameter offsetArgs is NULL"),
    ("TrackCmds", "VelocityOffset", "RaDec", "Parameter offsetArgs is NULL"),
    ("TrackCmds", "SetTargetAltAz", "AltAz", "Parameter tagetArgs is NULL"),
    ("TrackCmds", "SetPointingPosition", "XY", "Parameter positionArgs is NULL"),
    ("TrackCmds", "SetPointingOffset", "RaDec", "Parameter offsetArgs is NULL"),
]


def other_values(type_name):
    """Values of the type's fields that differ from FIELDS' in every field."""
    values = []
    for accessor, value in FIELDS[type_name]:
        if isinstance(value, str):
            values.append(value + " zwei")
        elif type_name in TAG_ENUMS and accessor == "Tag":
            values.append(1 - value)
        else:
            values.append(value + 100.5)
    return values


def value_text(value):
    if isinstance(value, str):
        return value.encode().hex()
    if isinstance(value, float):
        return "%.17g" % value
    return str(int(value))


def notation(type_name, values):
    return type_name + ":" + ",".join(value_text(v) for v in values)


def make(factory, type_name):
    entity = getattr(Vorel, type_name).staticCreateDataEntity(factory.getQam("yrk://127.0.0.1:1/x"))
    for accessor, value in FIELDS[type_name]:
        if type_name in TAG_ENUMS and accessor == "Tag":
            value = getattr(Vorel, TAG_ENUMS[type_name])(value)
        getattr(entity, "set" + accessor)(value)
    return entity


def read(entity, type_name):
    return [getattr(entity, "get" + accessor)() for accessor, _ in FIELDS[type_name]]


@pytest.mark.parametrize("variant", ["Sync", "Async"])
def test_entity_arguments_reach_the_server(factory, server_peer, closing, variant):
    from test_client import client_of
    clients = {}
    for interface, command, type_name, _ in ROWS:
        if interface not in clients:
            clients[interface] = client_of(factory, server_peer, interface, variant)
            closing(clients[interface])
        result = getattr(clients[interface], command)(make(factory, type_name))
        if variant == "Async":
            result = result.get()
        expected = notation(type_name, [v for _, v in FIELDS[type_name]])
        assert result == "%s.%s(%s)" % (interface, command, expected), (interface, command)


@pytest.mark.parametrize("variant", ["Sync", "Async"])
def test_none_is_refused_at_the_call(factory, server_peer, closing, variant):
    from test_client import client_of
    clients = {}
    for interface, command, _, text in ROWS:
        if interface not in clients:
            clients[interface] = client_of(factory, server_peer, interface, variant)
            closing(clients[interface])
        with pytest.raises(pyqamapi.DataEntityNullException, match="^%s$" % text):
            getattr(clients[interface], command)(None)


class EntityServer:
    """Receives each entity argument; the asynchronous form keeps it and reads
    it only after its future was returned (on another thread)."""

    def __init__(self, interface, asynchronous):
        self.received = []
        for i, command, type_name, _ in ROWS:
            if i == interface:
                setattr(self, command, self._command(interface, command, type_name, asynchronous))

    def _command(self, interface, command, type_name, asynchronous):
        def call(entity):
            self.received.append(entity)
            reply = lambda: "%s.%s(%s)" % (interface, command, notation(type_name, read(entity, type_name)))
            if not asynchronous:
                return reply()
            future = concurrent.futures.Future()
            threading.Timer(0.05, lambda: future.set_result(reply())).start()
            return future
        return call


@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "async"])
def test_python_servers_receive_copies(factory, client_peer, asynchronous):
    servers = {i: EntityServer(i, asynchronous) for i in ["AltCmds", "AzCmds", "TrackCmds"]}
    for interface, implementation in servers.items():
        serve(factory, client_peer.port, interface, implementation, asynchronous)
    peer = client_peer()
    for interface, command, type_name, _ in ROWS:
        # A kept argument is the server's own: the request it came in is gone
        # after the command, and the next request of the same size takes its
        # place.
        kept = []
        for values in [[v for _, v in FIELDS[type_name]], other_values(type_name)]:
            argument = notation(type_name, values)
            outcome = peer.call("sync", interface, command, argument)
            assert outcome == ("OK", ("%s.%s(%s)" % (interface, command, argument)).encode()), (interface, command)
            entity = servers[interface].received[-1]
            assert isinstance(entity, getattr(Vorel, type_name))
            kept.append((entity, argument))
        for entity, argument in kept:
            assert notation(type_name, read(entity, type_name)) == argument, (interface, command)
