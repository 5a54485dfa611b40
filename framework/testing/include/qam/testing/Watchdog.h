#pragma once
// Test helper: runs a body that could deadlock on a thread of its own and
// ends the test process with a message when it has not returned in time, so
// that a hang fails the test at once instead of stalling the run until the
// runner's own limit. A deadlocked thread can be neither joined nor
// cancelled, hence the abort.
//
//   runWithin(20s, "close from a listener", [&] { ... });
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace vek::qam::testing {

inline void runWithin(std::chrono::milliseconds limit, const std::string& what, std::function<void()> body) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread running([done, body = std::move(body)] {
        try {
            body();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    if (finished.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "HANG: %s did not return within %lld ms\n", what.c_str(),
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::abort();
    }
    // Joined, so that the thread's own cleanups (the test framework's
    // per-thread traces among them) are done before the program may end.
    running.join();
    finished.get();
}

}  // namespace vek::qam::testing
