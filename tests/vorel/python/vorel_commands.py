"""The seven command interfaces of vorel and the methods of each, in the order
the module registers them: what the module tests expect to find, the servers
serve and the fake core is asked for."""

COMMANDS = {
    "AltCmds": ["ForwardCommand", "SetForwardCommandParam", "Reset", "Enable", "Disable", "InitEncoders",
                "Move", "MoveVelocity"],
    "AzCmds": ["ForwardCommand", "SetForwardCommandParam", "Reset", "Enable", "Disable", "InitEncoders",
               "Move", "MoveVelocity"],
    "TrackCmds": ["Preset", "UpdateTarget", "SkyOffset", "VelocityOffset", "SetTargetAltAz",
                  "SetPointingPosition", "SetPointingOffset", "SetObservingWavelength", "Stop"],
    "M5PosCmds": ["Move", "SetPosition"],
    "PowerCmds": ["Power"],
    "FlCmds": ["SetFlow", "SetAir"],
    "AuxCmds": ["Light"],
}

INTERFACES = list(COMMANDS)
