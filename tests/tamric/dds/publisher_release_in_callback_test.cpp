// A listener that closes or drops a DDS publisher runs on Fast DDS's receive
// thread, the thread that brings the acknowledgments of remote reliable
// readers: the release must not wait for them there. The publisher's reader,
// tamric_dds_ack_peer in another process, is stopped (SIGSTOP) before the
// listener runs, so that a release waiting on the listener's thread waits
// the whole (long) acknowledgment wait, which the watchdog catches well
// before the stopped participant's lease runs out. The samples that run the
// listener come from tamric_dds_two_process_peer in a third process.
// The same stopped reader holds up a release the exit drain waits for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "PeerProcess.h"
#include "qam/ZocFactory.h"
#include "qam/ps/Publisher.h"
#include "qam/ps/Subscriber.h"
#include "qam/testing/DdsDomain.h"
#include "qam/testing/Watchdog.h"
#include "tamric/TamricTypeTraits.h"

namespace {

using namespace std::chrono_literals;
using T = tamric::AltMeasurements;

using tamric_dds_peer::Peer;

class PublisherReleasedInACallback : public ::testing::TestWithParam<const char*> {};

TEST_P(PublisherReleasedInACallback, DoesNotWaitForAcknowledgmentsOnTheListenersThread) {
    const bool drop = std::string(GetParam()) == "drop";
    const int domain = vek::qam::testing::reserveDdsDomainId();
    const std::string topic = GetParam();
    const std::string base = "dds://" + std::to_string(domain) + "/" + topic;
    vek::qam::ZocFactory factory;
    std::unique_ptr<vek::qam::ps::Publisher<T>> publisher =
        factory.getPublisher<T>(base + "_acked", {}, {{"dds.wait_for_ack.timeout_ms", "600000"}});
    auto subscriber = factory.getSubscriber<T>(base + "_trigger", {}, {{"dds.wait_for_ack.timeout_ms", "0"}});
    auto value = publisher->createDataEntity();

    Peer reader("tamric_dds_ack_peer", domain, topic + "_acked");
    ASSERT_EQ(reader.line(), "matched\n");
    ASSERT_EQ(::kill(reader.pid, SIGSTOP), 0);

    std::atomic<bool> first{true};
    std::promise<void> entered, released;
    auto handle = subscriber->subscribeAsync({}, [&](vek::qam::ps::Subscriber<T>&, const vek::qam::ps::DataEvent<T>&) {
        if (!first.exchange(false))
            return;
        entered.set_value();
        publisher->publish(*value, 0ms);
        if (drop)
            publisher.reset();
        else
            publisher->close();
        released.set_value();
    });
    Peer trigger("tamric_dds_two_process_peer", domain, topic + "_trigger");
    vek::qam::testing::runWithin(60s, "the first trigger sample", [&] { entered.get_future().get(); });
    vek::qam::testing::runWithin(10s, std::string("a publisher ") + (drop ? "dropped" : "closed") + " in a callback",
                                 [&] { released.get_future().get(); });

    handle->close();
    subscriber->close();
    for (Peer* peer : {&trigger, &reader}) {
        const int status = peer->finish();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

INSTANTIATE_TEST_SUITE_P(Both, PublisherReleasedInACallback, ::testing::Values("close", "drop"));

// A listener closes a publisher as the program ends, its reliable reader
// stopped (tamric_dds_publisher_closed_at_exit): the acknowledgment wait of
// the release, on the release thread, ends once the exit drain begins, so
// the program ends within the drain's limit with nothing left running.
TEST(PublisherClosedAtExit, TheExitDrainEndsItsAcknowledgmentWait) {
    using vek::qam::testing::runWithin;
    const int domain = vek::qam::testing::reserveDdsDomainId();
    Peer program("tamric_dds_publisher_closed_at_exit", domain, "exit", true);
    runWithin(60s, "the program's start", [&] { ASSERT_TRUE(program.awaitLine("ready\n")) << program.transcript; });
    if (HasFatalFailure())
        return;
    Peer reader("tamric_dds_ack_peer", domain, "exit");
    runWithin(60s, "the reader's match", [&] { ASSERT_EQ(reader.line(), "matched\n"); });
    if (HasFatalFailure())
        return;
    ASSERT_EQ(::kill(reader.pid, SIGSTOP), 0);
    program.say("go\n");
    std::string output;
    runWithin(60s, "the program's end", [&] { output = program.rest(); });
    const int status = program.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << output;
    EXPECT_EQ(output.find("still running at exit"), std::string::npos) << output;
    runWithin(60s, "the reader's end", [&] { reader.finish(); });
}

}  // namespace
