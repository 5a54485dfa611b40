// Entry of the ModTamric extension module: the tamric measurements for Python.
// The module itself holds only the submodule Tamric; the eight classes of
// each measurement type are registered there by the type's bind_Tamric_NNNN,
// in catalogue order. pyqamapi is imported first: it registers the qam classes
// (factory, URI, QoS lists, Qam, enumerations, subscription handle) that
// these classes take and return, in the type registry both modules share.
// Then the module joins the process's exit gate, or makes it when it is the
// first of ModVorel and ModTamric imported (qam/python/SharedExitGate.h).
// pybind11's module macro checks that the interpreter is the Python this
// module was built for, and turns a failed initialisation into ImportError.
#include "tamric/python/TamricBindings.h"

PYBIND11_MODULE(ModTamric, m) {
    const pybind11::module_ pyqamapi = pybind11::module_::import("pyqamapi");
    vek::qam::bindings::joinExitGate();
    pybind11::module_ tamric = m.def_submodule("Tamric", "Submodule");
    bind_Tamric_0001(tamric);
    bind_Tamric_0002(tamric);
    bind_Tamric_0003(tamric);
    bind_Tamric_0004(tamric);
    bind_Tamric_0005(tamric);
    bind_Tamric_0006(tamric);
    bind_Tamric_0007(tamric);
}
