// A forked child has its parent's objects but only the thread that forked,
// and tearing down what it inherited waits for threads it never had: above
// all log4cplus's thread pool, started when log4cplus is loaded, whose
// destruction at the end waits for each of its workers to leave. log4cplus
// has no way to stop a pool whose workers are gone (and stopping it before a
// fork would leave the parent's asynchronous appenders without it). So a
// forked child ends at exit() with its status at once, its C and C++ standard
// streams flushed (a program may have unsynchronised the latter), before anything it inherited is torn down; what it set up itself
// after the fork registered its exit handlers later, and they still run
// first. Children that exec are not concerned.
#include <pthread.h>
#include <stdlib.h>

#include <cstdio>
#include <iostream>

namespace {

void endAtOnce(int status, void*) {
    std::cout.flush();
    std::clog.flush();
    std::wcout.flush();
    std::wclog.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

void forked() { ::on_exit(&endAtOnce, nullptr); }

[[maybe_unused]] const bool watchingForks = ::pthread_atfork(nullptr, nullptr, &forked) == 0;

}  // namespace
