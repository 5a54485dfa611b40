// std::exit called from a callback of the plug-in, on each kind of thread one
// runs on (tamric_dds_exit_from_callback): the program ends with status 0
// within a few seconds of the call, since the exit does not wait for the
// callback that calls it, and says nothing of work still running at exit.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>

#include "PeerProcess.h"
#include "qam/testing/DdsDomain.h"
#include "qam/testing/Watchdog.h"

namespace {

using namespace std::chrono_literals;
using tamric_dds_peer::Peer;
using vek::qam::testing::runWithin;

struct ExitCase {
    const char* thread;  // as the program names it
    bool fedByPeer;      // its samples come from another process
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.thread; }

class ExitFromCallback : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitFromCallback, EndsPromptlyWithStatusZero) {
    const ExitCase c = GetParam();
    const int domain = vek::qam::testing::reserveDdsDomainId();
    Peer program("tamric_dds_exit_from_callback", domain, "exit", true, {c.thread});
    std::unique_ptr<Peer> feeder;
    if (c.fedByPeer)
        feeder = std::make_unique<Peer>("tamric_dds_two_process_peer", domain, "exit");
    bool called = false;
    runWithin(60s, "the exit's call", [&] { called = program.awaitLine("exiting\n"); });
    const auto calledAt = std::chrono::steady_clock::now();
    std::string output;
    runWithin(60s, "the program's end", [&] { output = program.rest(); });
    const auto took = std::chrono::steady_clock::now() - calledAt;
    const int status = program.finish();
    ASSERT_TRUE(called) << output;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << output;
    EXPECT_LT(took, 5s) << "the exit took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms\n"
                        << output;
    EXPECT_EQ(output.find("still running at exit"), std::string::npos) << output;
    if (feeder) {
        const int fed = feeder->finish();
        EXPECT_TRUE(WIFEXITED(fed) && WEXITSTATUS(fed) == 0) << fed;
    }
}

INSTANTIATE_TEST_SUITE_P(EachThread, ExitFromCallback,
                         ::testing::Values(ExitCase{"delivery", false}, ExitCase{"receive", true},
                                           ExitCase{"poll", false}, ExitCase{"release", false}),
                         [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.thread); });

}  // namespace
