// A program that ends with std::exit while its OPC UA entities are busy: the
// threads of the OPC UA core must not touch what the exit tears down (the
// logging among it), also when the exiting thread is one of them, and the
// exit must not wait for them to its limit, also when a poll or a poll's
// listener waits for a server that stopped answering; a child forked from such a program ends at
// once. Each form is a small program in a child process, several rounds,
// since the crash is a race with the exit.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "OpcUaTestSupport.h"
#include "qam/QamException.h"
#include "qam/ps/OpcUaPublisher.h"
#include "qam/ps/OpcUaSubscriber.h"
#include "qam/testing/Watchdog.h"
#include "qam/util/ProcessEnd.h"

using namespace opcua_test;
using namespace std::chrono_literals;
using vek::qam::Uri;
using vek::qam::ps::DataEvent;
using vek::qam::ps::DataEventFilter;
using vek::qam::testing::runWithin;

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

// How long the end of the program took, printed by its last exit handler.
constexpr const char* endTook = "end took ms:";

// What waits for the server when the program ends: the read of a polling
// subscriber, or a publish by the listener of one (on the thread of the
// subscriber's reads, which the end waits for).
enum class Waiting { ARead, AListenersPublish };

// The program: a polling subscriber with a listener, and a server that stalls
// on one node (10 s); once a request of that node is under way another thread
// ends the program. In the form ARead the subscriber polls that node (5 s
// period); in AListenersPublish it polls another one and its listener
// publishes to that node (5 s timeout). The wait must give up as the end
// begins, logging and delivering nothing, so that the end waits for no
// thread. Never returns.
[[noreturn]] void programWaitingForAStalledServer(Waiting what) {
    static std::chrono::steady_clock::time_point exitCalled;
    // Registered first, so it runs after every exit handler of the OPC UA core.
    std::atexit([] {
        const auto took = std::chrono::steady_clock::now() - exitCalled;
        std::fprintf(stderr, "%s%lld\n", endTook,
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    });
    vek::qam::testing::OpcUaTestServer::Options stalling;
    stalling.slowDelay = 10000ms;
    vek::qam::testing::OpcUaTestServer server(vek::qam::testing::freePort(), stalling);
    auto qam = vek::qam::OpcUaQam::create();
    const std::vector<std::shared_ptr<vek::qam::ps::qos::QoS>> noQos;
    const std::string stalled = server.uri({"ns=1;s=Slow.double"});
    static vek::qam::ps::Publisher<M5>* publisher = nullptr;
    if (what == Waiting::AListenersPublish)
        publisher = vek::qam::ps::createOpcUaPublisher<M5, M5Impl>(Uri(stalled), noQos, {}, qam);
    const std::string polled = what == Waiting::ARead ? stalled : server.uri({"ns=1;s=M5PosMeasurements.position"});
    // The polled node's value, and so its sample, changes only by a write.
    static auto* renewer =
        publisher == nullptr ? nullptr : vek::qam::ps::createOpcUaPublisher<M5, M5Impl>(Uri(polled), noQos, {}, qam);
    const std::string period = what == Waiting::ARead ? "5000" : "20";
    static auto* subscriber = vek::qam::ps::createOpcUaSubscriber<M5, M5Impl>(
        Uri(polled), noQos, {{"opc.ps.usePollSubscriber", "1"}, {"opc.ps.pollingPeriodMs", period}}, qam);
    // A sample read before the subscription reaches the listener on this
    // thread, inside subscribeAsync, which the stall would then hold instead
    // of the reads' thread: there the listener writes the polled node, so
    // that the next sample comes to it on the thread of the reads.
    static const auto subscribingThread = std::this_thread::get_id();
    // Volatile: a static that is never read could be left out, and the leak
    // checker would then find the subscription unreachable at the exit.
    static auto* volatile subscription = new auto(subscriber->subscribeAsync(
        DataEventFilter<M5>(), [](vek::qam::ps::Subscriber<M5>&, const DataEvent<M5>&) {
            if (vek::qam::util::ProcessEnd::ending())
                std::fputs("delivered to the listener during the end\n", stderr);
            if (publisher == nullptr)
                return;
            if (std::this_thread::get_id() == subscribingThread) {
                auto renewed = renewer->createDataEntity();
                renewed->setPosition(1);
                renewer->publish(*renewed, 5000ms);
                return;
            }
            static bool published = false;
            if (std::exchange(published, true))
                return;
            try {
                publisher->publish(*publisher->createDataEntity(), 5000ms);
                std::fputs("the publish to the stalled node succeeded\n", stderr);
            } catch (const vek::qam::TimeoutException&) {
                if (!vek::qam::util::ProcessEnd::ending())
                    std::fputs("the publish timed out before the end\n", stderr);
            }
        }));
    (void)subscription;
    while (server.slowCalls() == 0)
        std::this_thread::sleep_for(1ms);
    std::thread([] {
        exitCalled = std::chrono::steady_clock::now();
        std::exit(0);
    }).join();
    std::abort();
}

class ProcessExitStalled : public ::testing::TestWithParam<std::pair<Waiting, const char*>> {};

TEST_P(ProcessExitStalled, EndsAtOnceWhileWaitingForAStalledServer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<long> took;
    const auto endedCleanly = [&took](const std::string& err) {
        const auto at = err.find(endTook);
        if (at != std::string::npos)
            took.push_back(std::stol(err.substr(at + std::string(endTook).size())));
        return at != std::string::npos && err.find("still busy") == std::string::npos &&
               err.find("read timed out") == std::string::npos && err.find("during the end") == std::string::npos &&
               err.find("the publish") == std::string::npos;
    };
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EXIT(programWaitingForAStalledServer(GetParam().first), ::testing::ExitedWithCode(0),
                    ::testing::Truly(endedCleanly));
    }
    if (!took.empty())
        std::printf("the end took %ld ms at most over %zu rounds\n", *std::max_element(took.begin(), took.end()),
                    took.size());
}

INSTANTIATE_TEST_SUITE_P(Forms, ProcessExitStalled,
                         ::testing::Values(std::make_pair(Waiting::ARead, "ARead"),
                                           std::make_pair(Waiting::AListenersPublish, "AListenersPublish")),
                         [](const auto& info) { return std::string(info.param.second); });

INSTANTIATE_TEST_SUITE_P(Forms, ProcessExitTest,
                         ::testing::Values(std::make_pair(ExitFrom::AnotherThread, "AnotherThread"),
                                           std::make_pair(ExitFrom::TheListener, "TheListener"),
                                           std::make_pair(ExitFrom::AfterClosing, "AfterClosing")),
                         [](const auto& info) { return std::string(info.param.second); });

// A thread's end runs the per-thread cleanups of the libraries it used
// (log4cplus's among them: a program crashed so now and then, its exit
// tearing log4cplus down while a thread of the core ended). So no thread of
// the core may end once the exit has begun. The program: listeners that run
// on the core's event loop (a polling subscriber) and on its dispatch thread
// (a monitoring subscriber) give those threads a per-thread value whose
// cleanup says when it runs during the end; the main thread then exits, and
// the last exit handler of the program gives the threads time to end.
constexpr const char* endedDuringTheEnd = "a thread of the OPC UA core ended during the end\n";

[[noreturn]] void programWhoseCoreThreadsHaveCleanups() {
    static std::atomic<bool> ended{false};
    static pthread_key_t key;
    pthread_key_create(&key, [](void*) {
        if (!vek::qam::util::ProcessEnd::ending())
            return;
        ended = true;
        static_cast<void>(::write(STDERR_FILENO, endedDuringTheEnd, std::strlen(endedDuringTheEnd)));
    });
    // Registered first, so it runs after every exit handler of the OPC UA core.
    std::atexit([] {
        const auto end = std::chrono::steady_clock::now() + 300ms;
        while (!ended && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
    });
    vek::qam::testing::OpcUaTestServer server(vek::qam::testing::freePort());
    auto qam = vek::qam::OpcUaQam::create();
    const std::string uri = server.uri({"ns=1;s=M5PosMeasurements.position"});
    const std::vector<std::shared_ptr<vek::qam::ps::qos::QoS>> noQos;
    // A listener may run on the subscribing thread too (for what was queued
    // before it subscribed): only the core's threads count.
    static const auto mainThread = std::this_thread::get_id();
    static std::atomic<bool> ranOnTheLoop{false}, ranOnTheDispatchThread{false};
    const auto listenerMarking = [](std::atomic<bool>& ran) {
        return [&ran](vek::qam::ps::Subscriber<M5>&, const DataEvent<M5>&) {
            if (std::this_thread::get_id() == mainThread)
                return;
            pthread_setspecific(key, &key);
            ran = true;
        };
    };
    static auto* polling = vek::qam::ps::createOpcUaSubscriber<M5, M5Impl>(
        Uri(uri), noQos, {{"opc.ps.usePollSubscriber", "1"}, {"opc.ps.pollingPeriodMs", "50"}}, qam);
    static auto* monitoring =
        vek::qam::ps::createOpcUaSubscriber<M5, M5Impl>(Uri(uri), noQos, {{"opc.ps.pollingPeriodMs", "5"}}, qam);
    static auto* subscriptions = new std::vector<std::unique_ptr<vek::qam::ps::Subscription>>();
    subscriptions->push_back(polling->subscribeAsync(DataEventFilter<M5>(), listenerMarking(ranOnTheLoop)));
    subscriptions->push_back(
        monitoring->subscribeAsync(DataEventFilter<M5>(), listenerMarking(ranOnTheDispatchThread)));
    static auto* publisher = vek::qam::ps::createOpcUaPublisher<M5, M5Impl>(Uri(uri), noQos, {}, qam);
    auto sample = publisher->createDataEntity();
    for (int i = 1; !ranOnTheLoop || !ranOnTheDispatchThread; ++i) {
        sample->setPosition(i);
        publisher->publish(*sample, 5000ms);
        std::this_thread::sleep_for(1ms);
    }
    std::exit(0);
}

TEST(ProcessExitThreads, NoThreadOfTheCoreEndsOnceTheEndBegan) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto noneEnded = [](const std::string& err) { return err.find(endedDuringTheEnd) == std::string::npos; };
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EXIT(programWhoseCoreThreadsHaveCleanups(), ::testing::ExitedWithCode(0), ::testing::Truly(noneEnded));
    }
}

// What a child wrote to its stderr pipe until it ended, and its wait
// status; a child that has not ended after limit is killed (SIGKILL).
struct ChildEnd {
    std::string err;
    int status = 0;
};

ChildEnd awaitChild(pid_t pid, int errFd, std::chrono::milliseconds limit) {
    ChildEnd end;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fd{errFd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) == 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        char buffer[256];
        const ssize_t n = ::read(errFd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        end.err.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(errFd);
    ::waitpid(pid, &end.status, 0);
    return end;
}

// Children forked while the OPC UA core's threads work for a monitoring
// subscriber and a publisher. A child has none of those threads: its exit
// must neither wait for them nor take a lock that one of them held at the
// fork, and so ends at once with the child's status.
TEST(ProcessExitForked, AChildForkedWhileTheCoreWorksEndsAtOnceWithItsStatus) {
    runWithin(120s, "forked children", [] {
        vek::qam::testing::OpcUaTestServer server(vek::qam::testing::freePort());
        auto qam = vek::qam::OpcUaQam::create();
        const std::string uri = server.uri({"ns=1;s=M5PosMeasurements.position"});
        const std::vector<std::shared_ptr<vek::qam::ps::qos::QoS>> noQos;
        std::unique_ptr<vek::qam::ps::Subscriber<M5>> subscriber(
            vek::qam::ps::createOpcUaSubscriber<M5, M5Impl>(Uri(uri), noQos, {{"opc.ps.pollingPeriodMs", "5"}}, qam));
        std::unique_ptr<vek::qam::ps::Publisher<M5>> publisher(
            vek::qam::ps::createOpcUaPublisher<M5, M5Impl>(Uri(uri), noQos, {}, qam));
        std::atomic<int> samples{0};
        auto subscription = subscriber->subscribeAsync(
            DataEventFilter<M5>(), [&](vek::qam::ps::Subscriber<M5>&, const DataEvent<M5>&) { ++samples; });
        std::atomic<bool> stop{false};
        std::thread publishing([&] {
            auto sample = publisher->createDataEntity();
            for (int i = 0; !stop; ++i) {
                sample->setPosition(i);
                publisher->publish(*sample, 5000ms);
            }
        });
        ASSERT_TRUE(eventually([&] { return samples > 5; })) << "the core does not work";
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            int err[2];
            ASSERT_EQ(::pipe(err), 0);
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::dup2(err[1], STDERR_FILENO);
                std::exit(3);
            }
            ::close(err[1]);
            const ChildEnd end = awaitChild(pid, err[0], 10s);
            EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 3)
                << (WIFSIGNALED(end.status) ? "killed by signal " + std::to_string(WTERMSIG(end.status))
                                            : "exit status " + std::to_string(WEXITSTATUS(end.status)));
            EXPECT_EQ(end.err.find("still busy"), std::string::npos) << end.err;
        }
        stop = true;
        publishing.join();
    });
}

}  // namespace
