#pragma once
// Test helper: whether a thread of this process sleeps, blocked in the
// kernel on a lock, a condition or a read. A test learns so that another
// thread has come to a wait it cannot see otherwise (a close waiting for a
// callback, a poll with nothing to deliver).
#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <string>

namespace vek::qam::testing {

inline bool sleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state follows the command name, which may hold blanks and parentheses.
    const auto name = text.rfind(')');
    return name != std::string::npos && name + 2 < text.size() && text[name + 2] == 'S';
}

}  // namespace vek::qam::testing
