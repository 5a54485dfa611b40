#pragma once
// The registration slots of ModVorel.Vorel, called by the module root in this
// order (ModVorel.cpp). Each takes the module it fills by value: the submodule
// Vorel for a data type, the interface's own submodule for a command
// interface.
#include "qam/python/QamBindings.h"

// Data types: the eight classes of one vorel type each.
void bind_Vorel_0001(pybind11::module_ module);  // AltAz
void bind_Vorel_0002(pybind11::module_ module);  // RaDec
void bind_Vorel_0003(pybind11::module_ module);  // XY
void bind_Vorel_0004(pybind11::module_ module);  // PresetArgs
void bind_Vorel_0005(pybind11::module_ module);  // PointingCorrection
void bind_Vorel_0006(pybind11::module_ module);  // SiteData
void bind_Vorel_0007(pybind11::module_ module);  // AltSv
void bind_Vorel_0008(pybind11::module_ module);  // AltForwardCommandParam
void bind_Vorel_0010(pybind11::module_ module);  // AzSv
void bind_Vorel_0011(pybind11::module_ module);  // AzForwardCommandParam
void bind_Vorel_0013(pybind11::module_ module);  // TrackSv
void bind_Vorel_0014(pybind11::module_ module);  // TrackTarget
void bind_Vorel_0016(pybind11::module_ module);  // M5PosSv
void bind_Vorel_0018(pybind11::module_ module);  // M1crSv
void bind_Vorel_0019(pybind11::module_ module);  // PowerSv
void bind_Vorel_0021(pybind11::module_ module);  // FlSv
void bind_Vorel_0023(pybind11::module_ module);  // AuxSv

// Command interfaces (CommandBindings.h).
void bind_Vorel_0009(pybind11::module_ module);  // AltCmds
void bind_Vorel_0012(pybind11::module_ module);  // AzCmds
void bind_Vorel_0015(pybind11::module_ module);  // TrackCmds
void bind_Vorel_0017(pybind11::module_ module);  // M5PosCmds
void bind_Vorel_0020(pybind11::module_ module);  // PowerCmds
void bind_Vorel_0022(pybind11::module_ module);  // FlCmds
void bind_Vorel_0024(pybind11::module_ module);  // AuxCmds
