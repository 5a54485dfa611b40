#pragma once
// Thrown by the callback of a synchronous subscription to end the poll that
// runs it: the poll calls no further callback, drops the events it took and
// has not handed over, and lets the exception pass to its caller. Every other
// failure of such a callback is dropped by the poll. The Python modules
// throw it when a Python callback raised what ends the program's wait
// (KeyboardInterrupt, SystemExit), and raise that instead.
#include <exception>

#include "qam/Export.h"

namespace vek::qam::ps {

class QAM_EXPORT PollInterrupted : public std::exception {
public:
    const char* what() const noexcept override { return "poll interrupted by its callback"; }
};

}  // namespace vek::qam::ps
