// A publisher in another process reaches a subscriber in this one.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "VorelTestTypes.h"
#include "YrkTestSupport.h"
#include "qam/ZocFactory.h"
#include "qam/ps/DataEventFilter.h"
#include "qam/ps/Subscriber.h"

// Passed to posix_spawn so the peer publisher inherits this process's environment.
extern char** environ;

using namespace std::chrono_literals;

namespace {

TEST(TwoProcesses, SamplesOfAnotherProcessArriveInOrderWithTheirValues) {
    const std::string uri = yrktest::uriOf(yrktest::freePort(), "processes/AltAz");
    vek::qam::ZocFactory factory;
    // The subscriber is created before the publisher is spawned, so it already exists when the
    // peer starts sending.
    auto subscriber = factory.getSubscriber<vorel::AltAz>(uri, {}, {});

    const int count = 5;
    std::string program = PEER_PUBLISHER;
    std::string countText = std::to_string(count);
    // The argument vector is the program path, the URI and the sample count, ended by nullptr as
    // posix_spawn requires; the const_cast only satisfies its char* signature.
    std::vector<char*> args = {program.data(), const_cast<char*>(uri.c_str()), countText.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, args.data(), environ), 0);

    std::vector<std::shared_ptr<vek::qam::ps::DataEvent<vorel::AltAz>>> events;
    // Waits for up to count events, at most 15000 ms in all.
    subscriber->readDataEvents(vek::qam::ps::DataEventFilter<vorel::AltAz>(), events, count, 15000ms);
    int status = 0;
    // Reaps the child and requires a clean exit with status 0.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    ASSERT_EQ(events.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        std::string diff;
        // Event i must carry the message filled for number i + 1 and the timestamp 1001.0 + i; for
        // example, the third event (i = 2) must match message 3 with timestamp 1003.0, which also
        // checks arrival order.
        EXPECT_TRUE(yrktest::sameMessage("AltAz", yrktest::bytesOf(*events[i]->getData()),
                                         yrktest::filledMessage("AltAz", i + 1), &diff))
            << diff;
        EXPECT_EQ(events[i]->getSourceTimestamp(), 1001.0 + i);
    }
}

}  // namespace
