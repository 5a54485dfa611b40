#pragma once
// How a Python error raised while a Python server handles a command becomes
// a native exception for the dispatcher (see ServerErrors.cpp).
#include "qam/python/QamBindings.h"

namespace vorel::python {

// The GIL is held. Never returns: throws the native exception the Python
// exception's _cpp_exception_factory stands for, or std::runtime_error with
// the Python error's text when it has no factory.
[[noreturn]] void translatePythonError(pybind11::error_already_set& error);

}  // namespace vorel::python
