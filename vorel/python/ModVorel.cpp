// Entry and root registration of ModVorel: imports pyqamapi and ModQelif
// (whose classes the registrations name), joins the process's exit gate (or
// makes it, when it is the first of ModVorel and ModTamric imported:
// qam/python/SharedExitGate.h), creates ModVorel.Vorel and fills it
// through the slots bind_Vorel_0001 .. bind_Vorel_0024, in an order that
// registers every type before the first signature that names it (pybind11
// writes the Python names of registered types into docstrings when a
// function is defined).
//
// Filling a slot: each slot is the one function of its own translation unit,
// vorel/python/bind_Vorel_NNNN_<Name>.cpp (picked up by the build's glob).
// Replace the body there; keep the signature (the module by value), include
// qam/python/QamBindings.h first, and register into the module given. A
// registration failure throws; the import then raises ImportError.
//
// The version check, the ImportError for a failed registration ("initialization
// failed", the Python error as its cause) and the module definition without a
// docstring are PYBIND11_MODULE's own.
#include "qam/python/QamBindings.h"

#include "vorel/ForwardCommandId.h"
#include "vorel/ForwardCommandParamId.h"
#include "vorel/python/Registrations.h"

namespace py = pybind11;

namespace {

// Unscoped, 32-bit unsigned, not arithmetic, members exported into module.
#define VOREL_PY_ENUM_VALUE(Name, Number) e.value(#Name, ::vorel::Name);
#define VOREL_PY_ENUM(module, Type, Table)           \
    {                                                \
        py::enum_<::vorel::Type> e(module, #Type);   \
        Table(VOREL_PY_ENUM_VALUE)                   \
        e.export_values();                           \
    }

}  // namespace

PYBIND11_MODULE(ModVorel, m) {
    py::module_::import("pyqamapi");
    py::module_::import("ModQelif");
    vek::qam::bindings::joinExitGate();
    py::module_ vorel = m.def_submodule("Vorel", "Submodule");

    bind_Vorel_0001(vorel);
    bind_Vorel_0002(vorel);
    bind_Vorel_0003(vorel);
    bind_Vorel_0004(vorel);
    bind_Vorel_0005(vorel);
    bind_Vorel_0006(vorel);
    bind_Vorel_0007(vorel);
    VOREL_PY_ENUM(vorel, AltForwardCommandId, VOREL_ALT_FORWARD_COMMAND_IDS)
    VOREL_PY_ENUM(vorel, AltForwardCommandParamId, VOREL_ALT_FORWARD_COMMAND_PARAM_IDS)
    bind_Vorel_0008(vorel);
    bind_Vorel_0009(vorel.def_submodule("AltCmds", "Submodule for AltCmds"));
    bind_Vorel_0010(vorel);
    VOREL_PY_ENUM(vorel, AzForwardCommandId, VOREL_AZ_FORWARD_COMMAND_IDS)
    VOREL_PY_ENUM(vorel, AzForwardCommandParamId, VOREL_AZ_FORWARD_COMMAND_PARAM_IDS)
    bind_Vorel_0011(vorel);
    bind_Vorel_0012(vorel.def_submodule("AzCmds", "Submodule for AzCmds"));
    bind_Vorel_0013(vorel);
    bind_Vorel_0014(vorel);
    bind_Vorel_0015(vorel.def_submodule("TrackCmds", "Submodule for TrackCmds"));
    bind_Vorel_0016(vorel);
    bind_Vorel_0017(vorel.def_submodule("M5PosCmds", "Submodule for M5PosCmds"));
    bind_Vorel_0018(vorel);
    bind_Vorel_0019(vorel);
    bind_Vorel_0020(vorel.def_submodule("PowerCmds", "Submodule for PowerCmds"));
    bind_Vorel_0021(vorel);
    bind_Vorel_0022(vorel.def_submodule("FlCmds", "Submodule for FlCmds"));
    bind_Vorel_0023(vorel);
    bind_Vorel_0024(vorel.def_submodule("AuxCmds", "Submodule for AuxCmds"));
}
