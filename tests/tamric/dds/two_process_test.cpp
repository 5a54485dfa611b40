// One publisher and one subscriber of the plug-in in two processes: the
// subscriber here, the publisher in tamric_dds_two_process_peer, both made by
// the qam core by URI.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "qam/ZocFactory.h"
#include "qam/ps/Subscriber.h"
#include "qam/testing/DdsDomain.h"
#include "tamric/TamricTypeTraits.h"

namespace {

using namespace std::chrono_literals;

// Builds the peer's path from this test binary's own path: readlink of /proc/self/exe gives the
// running executable, and everything after its last slash is replaced by the peer's name. readlink
// writes no terminating NUL, so only n bytes are used. On failure n is -1, the path is empty,
// rfind gives npos, npos + 1 wraps to 0, and only the bare peer name is returned.
std::string peerPath() {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.rfind('/') + 1) + "tamric_dds_two_process_peer";
}

TEST(TwoProcesses, SamplesPublishedInOneProcessAreReadInTheOther) {
    // The same domain number goes into the subscriber's URI and to the peer as its first argument,
    // with "two" as the second, so both processes meet on one domain and topic.
    const int domain = vek::qam::testing::reserveDdsDomainId();
    vek::qam::ZocFactory factory;
    auto subscriber = factory.getSubscriber<tamric::AltMeasurements>(
        "dds://" + std::to_string(domain) + "/two", {}, {{"dds.wait_for_ack.timeout_ms", "0"}});

    // The pipe becomes the peer's stdin. The child closes its copy of the write end so that only
    // the parent holds it, and the parent's close after reading is then seen by the peer as end of
    // input.
    int toPeer[2];
    ASSERT_EQ(::pipe(toPeer), 0);
    const std::string path = peerPath(), domainText = std::to_string(domain);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(toPeer[0], STDIN_FILENO);
        ::close(toPeer[1]);
        ::execl(path.c_str(), path.c_str(), domainText.c_str(), "two", static_cast<char*>(nullptr));
        // Reached only if execl fails. _Exit leaves without running this process's exit handlers
        // or destructors in the child, and the nonzero status fails the parent's exit check.
        std::_Exit(127);
    }
    ::close(toPeer[0]);

    std::vector<std::shared_ptr<vek::qam::ps::DataEvent<tamric::AltMeasurements>>> events;
    // Each call asks only for the events still missing and waits at most a second, so events
    // accumulate over calls until three have arrived or 20 s have passed.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (events.size() < 3 && std::chrono::steady_clock::now() < until)
        subscriber->readDataEvents({}, events, 3 - events.size(), 1000ms);

    ::close(toPeer[1]);
    // The peer is reaped only after its stdin has been closed, and its raw status is printed if it
    // did not exit with 0.
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    ASSERT_EQ(events.size(), 3u);
    // The checks state what the peer publishes for each sample n: status n strictly increasing
    // from at least 1, error code -n, vel_ref 0.5, command byte n truncated to 8 bits, and source
    // timestamp 1000 + n.
    uint32_t previous = 0;
    for (const auto& event : events) {
        const auto data = event->getData();
        ASSERT_TRUE(data);
        const uint32_t n = data->getHQT_Interface_altAxis_status_status();
        EXPECT_GT(n, previous);
        previous = n;
        EXPECT_EQ(data->getHQT_Interface_altAxis_status_error_code(), -static_cast<int32_t>(n));
        EXPECT_EQ(data->getHQT_Interface_altAxis_fast_status_vel_ref(), 0.5f);
        EXPECT_EQ(data->getHQT_Interface_altAxis_fast_commands_command_byte_0(), static_cast<uint8_t>(n));
        EXPECT_EQ(event->getSourceTimestamp(), 1000.0 + n);
    }
    subscriber->close();
}

}  // namespace
