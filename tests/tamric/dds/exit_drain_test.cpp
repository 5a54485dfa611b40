// The end of a program while a delivery of its own samples still runs and
// lets go of the last owner of its subscriber (tamric_dds_exit_drain_program):
// every run ends with status 0. Several runs, since the release and the
// program's end meet at random; under a watchdog, since the end may hang.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <string>

#include "qam/testing/DdsDomain.h"
#include "qam/testing/Watchdog.h"

namespace {

using namespace std::chrono_literals;

std::string programPath() {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.rfind('/') + 1) + "tamric_dds_exit_drain_program";
}

TEST(ExitDrain, AProgramEndingWhileADeliveryLetsGoOfItsSubscriberEndsCleanly) {
    const std::string path = programPath();
    const std::string domain = std::to_string(vek::qam::testing::reserveDdsDomainId());
    vek::qam::testing::runWithin(120s, "program ends", [&] {
        for (int run = 0; run < 8; ++run) {
            const std::string topic = "exit" + std::to_string(run);
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::execl(path.c_str(), path.c_str(), domain.c_str(), topic.c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            int status = 0;
            ::waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "run " << run << ": " << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                                 : "status " + std::to_string(WEXITSTATUS(status)));
        }
    });
}

}  // namespace
