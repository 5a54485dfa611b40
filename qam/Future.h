#pragma once
// Futures of the request/reply layer: asynchronous command results and
// connection waits. Continuations run on an executor (boost.thread v4).
#include <boost/thread/future.hpp>

namespace vek::qam {

template <class T>
using future = boost::future<T>;

}  // namespace vek::qam
