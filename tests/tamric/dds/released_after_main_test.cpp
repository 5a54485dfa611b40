// DDS entities that a C++ program releases after main has returned end the
// program cleanly: each way of holding them runs as tamric_dds_released_after_main
// in a child process, several times, and must exit with status 0. A release
// that writes into memory already freed at exit (a destroyed thread_local)
// does not always crash at once: the per-thread cache of glibc's allocator
// can hide it, so the children run without it and glibc's checks of its
// bins see such a write at the process's end. Under a watchdog, since a
// program's end may also hang.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <string>

#include "qam/testing/DdsDomain.h"
#include "qam/testing/Watchdog.h"

namespace {

std::string programPath() {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.rfind('/') + 1) + "tamric_dds_released_after_main";
}

// The wait status of the program run with the domain and the form.
int run(int domain, const std::string& form) {
    const std::string path = programPath(), domainText = std::to_string(domain);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0", 1);
        ::execl(path.c_str(), path.c_str(), domainText.c_str(), form.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

class ReleasedAfterMain : public ::testing::TestWithParam<const char*> {};

TEST_P(ReleasedAfterMain, EndsTheProgramWithStatusZero) {
    const int domain = vek::qam::testing::reserveDdsDomainId();
    vek::qam::testing::runWithin(std::chrono::seconds(120), std::string("the program's ends, form ") + GetParam(), [&] {
        for (int run = 0; run < 4; ++run) {
            const int status = ::run(domain, GetParam());
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "run " << run << ": " << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                                  : "exit " + std::to_string(WEXITSTATUS(status)));
        }
    });
}

INSTANTIATE_TEST_SUITE_P(EachForm, ReleasedAfterMain, ::testing::Values("unique", "shared", "static", "atexit"));

}  // namespace
