// A program that ends with std::exit while its OPC UA entities are busy: the
// threads of the OPC UA core must not touch what the exit tears down (the
// logging among it), also when the exiting thread is one of them. Each form
// is a small program in a child process, several rounds, since the crash is
// a race with the exit.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "OpcUaTestSupport.h"
#include "qam/ps/OpcUaPublisher.h"
#include "qam/ps/OpcUaSubscriber.h"

using namespace opcua_test;
using namespace std::chrono_literals;
using vek::qam::Uri;
using vek::qam::ps::DataEvent;
using vek::qam::ps::DataEventFilter;

namespace {

using M5 = tamric::M5PosMeasurements;
using M5Impl = generated::opcua::tamric::M5PosMeasurements;

enum class ExitFrom { AnotherThread, TheListener, AfterClosing };

constexpr int rounds = 20;
constexpr int samplesBeforeExit = 5;

// The program: a monitoring subscriber with a listener and a publisher of
// its node; the process ends by exit(0) from where the form says: a thread
// of the program's own that publishes (the main thread waits for it), the
// listener while the main thread publishes, or the main thread once it has
// closed both entities. Never returns.
[[noreturn]] void program(ExitFrom from) {
    vek::qam::testing::OpcUaTestServer server(vek::qam::testing::freePort());
    auto qam = vek::qam::OpcUaQam::create();
    const std::string uri = server.uri({"ns=1;s=M5PosMeasurements.position"});
    const std::vector<std::shared_ptr<vek::qam::ps::qos::QoS>> noQos;
    // Never destroyed, as a program's entities in main are not at its exit;
    // static, so that they stay reachable until then.
    static auto* subscriber =
        vek::qam::ps::createOpcUaSubscriber<M5, M5Impl>(Uri(uri), noQos, {{"opc.ps.pollingPeriodMs", "5"}}, qam);
    static auto* publisher = vek::qam::ps::createOpcUaPublisher<M5, M5Impl>(Uri(uri), noQos, {}, qam);
    auto* samples = new std::atomic<int>(0);
    static auto* subscription = new auto(subscriber->subscribeAsync(
        DataEventFilter<M5>(), [samples, from](vek::qam::ps::Subscriber<M5>&, const DataEvent<M5>&) {
            if (++*samples == samplesBeforeExit && from == ExitFrom::TheListener)
                std::exit(0);
        }));
    (void)subscription;
    const auto publishUntilTheEnd = [&] {
        auto sample = publisher->createDataEntity();
        for (int i = 0;; ++i) {
            sample->setPosition(i);
            publisher->publish(*sample, 5000ms);
            if (*samples < samplesBeforeExit)
                continue;
            if (from == ExitFrom::AnotherThread)
                std::exit(0);
            if (from == ExitFrom::AfterClosing)
                return;
        }
    };
    if (from == ExitFrom::AnotherThread)
        std::thread(publishUntilTheEnd).join();
    publishUntilTheEnd();
    subscriber->close();
    publisher->close();
    std::exit(0);
}

class ProcessExitTest : public ::testing::TestWithParam<std::pair<ExitFrom, const char*>> {};

TEST_P(ProcessExitTest, EndsCleanly) {
    // Threads of earlier tests may hold locks a forked child would need.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EXIT(program(GetParam().first), ::testing::ExitedWithCode(0), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, ProcessExitTest,
                         ::testing::Values(std::make_pair(ExitFrom::AnotherThread, "AnotherThread"),
                                           std::make_pair(ExitFrom::TheListener, "TheListener"),
                                           std::make_pair(ExitFrom::AfterClosing, "AfterClosing")),
                         [](const auto& info) { return std::string(info.param.second); });

}  // namespace
