// A child forked from a program that used OPC UA has the shared client's
// memory but none of its threads. Dropping what it inherited (a subscriber and
// a publisher, the client's last owners) must run nothing of the client's
// teardown, which would join threads, destroy conditions and close the session
// that belong to the parent, and the child must end at once with its status.
// The parent's session is untouched by it. Several children, since what the
// parent's threads hold at the fork varies.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qam/OpcUaQam.h"
#include "qam/ps/OpcUaPublisher.h"
#include "qam/ps/OpcUaSubscriber.h"
#include "qam/testing/FreePort.h"
#include "qam/testing/OpcUaTestServer.h"
#include "qam/testing/Watchdog.h"
#include "tamric/opcua/TamricOpcUaDataTypes.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using M5 = tamric::M5PosMeasurements;
using M5Impl = generated::opcua::tamric::M5PosMeasurements;

const pid_t testProcess = ::getpid();

constexpr int children = 5;
// Far beyond what ending takes, far below a hang.
constexpr auto endLimit = 10s;

struct Child {
    Clock::duration dropping{};  // from the fork until it dropped what it inherited (endLimit: never)
    bool ended = false;          // within endLimit of the fork
    int status = 0;
};

// Waits up to endLimit from start for fd to be readable; false at the limit.
bool readableBy(int fd, Clock::time_point start) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(start + endLimit - Clock::now());
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0))) == 1;
}

// Forks a child that runs drop, says so through a pipe and exits; waits up to
// endLimit for it to end, and kills it then.
template <class F>
Child forkDroppingAndExiting(F drop) {
    int said[2];
    if (::pipe2(said, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        drop();
        const char dropped = 'd';
        if (::write(said[1], &dropped, 1) != 1)
            std::_Exit(98);
        std::exit(0);
    }
    ::close(said[1]);
    Child child;
    child.dropping = readableBy(said[0], start) ? Clock::now() - start : Clock::duration(endLimit);
    ::close(said[0]);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        throw std::runtime_error("pidfd_open failed");
    child.ended = readableBy(pidfd, start);
    ::close(pidfd);
    if (!child.ended)
        ::kill(pid, SIGKILL);
    ::waitpid(pid, &child.status, 0);
    return child;
}

// Publishes value and waits until the subscriber has it.
bool roundTrip(vek::qam::ps::Publisher<M5>& publisher, vek::qam::ps::Subscriber<M5>& subscriber, double value) {
    auto sample = publisher.createDataEntity();
    sample->setPosition(value);
    publisher.publish(*sample, 5000ms);
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
        std::vector<std::shared_ptr<vek::qam::ps::DataEvent<M5>>> got;
        subscriber.readDataEvents(vek::qam::ps::DataEventFilter<M5>(), got, 10, 100ms);
        for (const auto& e : got)
            if (e->hasValidData() && e->getData()->getPosition() == value)
                return true;
    }
    return false;
}

TEST(OpcUaForkedChild, DropsWhatItInheritedAndEndsAtOnce) {
    vek::qam::testing::runWithin(180s, "forked children of an OPC UA program", [] {
        vek::qam::testing::OpcUaTestServer server(vek::qam::testing::freePort());
        // The child ends by exit, which leaves the core and the server, as
        // the locals of a program's main, alone.
        const auto qam = vek::qam::OpcUaQam::create();
        const vek::qam::Uri uri(server.uri({"ns=1;s=M5PosMeasurements.position"}));
        const std::vector<std::shared_ptr<vek::qam::ps::qos::QoS>> noQos;
        std::unique_ptr<vek::qam::ps::Subscriber<M5>> subscriber(
            vek::qam::ps::createOpcUaSubscriber<M5, M5Impl>(uri, noQos, {{"opc.ps.pollingPeriodMs", "5"}}, qam));
        std::unique_ptr<vek::qam::ps::Publisher<M5>> publisher(
            vek::qam::ps::createOpcUaPublisher<M5, M5Impl>(uri, noQos, {}, qam));
        for (int child = 1; child <= children; ++child) {
            SCOPED_TRACE("child " + std::to_string(child));
            ASSERT_TRUE(roundTrip(*publisher, *subscriber, child)) << "the parent's OPC UA use failed";
            const Child ended = forkDroppingAndExiting([&] {
                subscriber.reset();
                publisher.reset();
            });
            EXPECT_LT(ended.dropping, 1s)
                << "the child took " << std::chrono::duration_cast<std::chrono::milliseconds>(ended.dropping).count()
                << " ms to drop what it inherited (" << endLimit.count() << " s: it never did)";
            ASSERT_TRUE(ended.ended) << "the child did not end within "
                                     << std::chrono::duration_cast<std::chrono::seconds>(endLimit).count() << " s";
            EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0)
                << "the child ended with status " << ended.status;
        }
        EXPECT_TRUE(roundTrip(*publisher, *subscriber, 100)) << "a child's end cost the parent its session";
    });
}

// A child forked after the parent published may not send on the parent's
// session: its publish is refused at once with an exception that names the
// fork, instead of going out on the parent's connection.
TEST(OpcUaForkedChild, RefusesToSendOnTheParentsSession) {
    vek::qam::testing::runWithin(60s, "a forked child publishing", [] {
        vek::qam::testing::OpcUaTestServer server(vek::qam::testing::freePort());
        const auto qam = vek::qam::OpcUaQam::create();
        const std::vector<std::shared_ptr<vek::qam::ps::qos::QoS>> noQos;
        std::unique_ptr<vek::qam::ps::Publisher<M5>> publisher(vek::qam::ps::createOpcUaPublisher<M5, M5Impl>(
            vek::qam::Uri(server.uri({"ns=1;s=M5PosMeasurements.position"})), noQos, {}, qam));
        auto sample = publisher->createDataEntity();
        ASSERT_NO_THROW(publisher->publish(*sample, 5000ms)) << "the parent's OPC UA use failed";
        // The child's exit status says what its publish did.
        enum Outcome { Refused, Sent = 10, OtherError = 11 };
        const Child ended = forkDroppingAndExiting([&] {
            try {
                publisher->publish(*sample, 1000ms);
                std::_Exit(Sent);
            } catch (const std::exception& e) {
                if (std::string(e.what()).find("forked") == std::string::npos) {
                    std::fprintf(stderr, "%s\n", e.what());
                    std::_Exit(OtherError);
                }
            }
        });
        ASSERT_TRUE(ended.ended) << "the child did not end";
        EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == Refused)
            << "the child's publish was not refused (status " << ended.status << "; 10: sent, 11: another error)";
        EXPECT_LT(ended.dropping, 1s) << "the refusal took "
                                      << std::chrono::duration_cast<std::chrono::milliseconds>(ended.dropping).count()
                                      << " ms";
        EXPECT_NO_THROW(publisher->publish(*sample, 5000ms)) << "the child cost the parent its session";
    });
}

}  // namespace

// Asked by LeakSanitizer, in a build with it, at a process's end. A child
// forked from a thread of a program with others has what those threads held
// but not their stacks, from which alone it is reachable: no leak of its own.
extern "C" int __lsan_is_turned_off() { return ::getpid() != testProcess ? 1 : 0; }
