// A process that creates a DDS subscriber, reads one sample and closes it,
// many times over, with nothing else of DDS open: it must end every run with
// status 0. tamric_dds_subscriber_churn does the rounds in a child process;
// tamric_dds_two_process_peer, in another, publishes what they read.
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

std::string besideSelf(const std::string& program) {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.rfind('/') + 1) + program;
}

void churnRuns() {
    const std::string domain = std::to_string(vek::qam::testing::reserveDdsDomainId());
    const std::string peer = besideSelf("tamric_dds_two_process_peer");
    const std::string churn = besideSelf("tamric_dds_subscriber_churn");

    // The publisher runs until its stdin closes.
    int toPeer[2];
    ASSERT_EQ(::pipe(toPeer), 0);
    const pid_t peerPid = ::fork();
    if (peerPid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(toPeer[0], STDIN_FILENO);
        ::close(toPeer[1]);
        ::execl(peer.c_str(), peer.c_str(), domain.c_str(), "churn", static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    ::close(toPeer[0]);

    for (int run = 0; run < 4; ++run) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(toPeer[1]);
            ::execl(churn.c_str(), churn.c_str(), domain.c_str(), "churn", "150", static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "run " << run << ": " << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                              : "exit " + std::to_string(WEXITSTATUS(status)));
    }

    ::close(toPeer[1]);
    int status = 0;
    ::waitpid(peerPid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A run that hangs fails the test through the watchdog; the children die
// with the test process.
TEST(SubscriberChurn, EveryRoundReadsItsSampleAndTheProcessEndsCleanly) {
    using namespace std::chrono_literals;
    vek::qam::testing::runWithin(180s, "subscriber churn", [] { churnRuns(); });
}

}  // namespace
