#include "vorel/python/ServerErrors.h"

#include <stdexcept>

namespace py = pybind11;

namespace vorel::python {

void translatePythonError(py::error_already_set& error) {
    // error_already_set has already taken the error out of the interpreter.
    py::object exception = error.value();
    if (!exception || !py::hasattr(exception, "_cpp_exception_factory"))
        throw std::runtime_error(error.what());
    py::list arguments = py::hasattr(exception, "args") ? py::list(exception.attr("args")) : py::list();
    // A carrier that something else still references cannot be moved out:
    // pybind11's cast error ("... instance has multiple references") leaves.
    auto carrier = py::cast<vek::qam::bindings::QamPythonExceptionObjectPtr>(
        exception.attr("_cpp_exception_factory")(arguments));
    if (carrier.object)
        carrier.object->raise();
    throw std::runtime_error("Python implementation exception handler - unknown error");
}

}  // namespace vorel::python
