// A child forked from a program that used OPC UA has the shared client's
// memory but none of its threads. Dropping what it inherited (a subscriber and
// a publisher, the client's last owners) must run nothing of the client's
// teardown, which would join threads, destroy conditions and close the session
// that belong to the parent, and the child must end at once with its status.
// The parent's session is untouched by it. Several children, since what the
// parent's threads hold at the fork varies; and children forked while a
// thread of the parent holds, for certain, what a teardown would take.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qam/OpcUaQam.h"
#include "qam/QamException.h"
#include "qam/ps/OpcUaMrvSubscriber.h"
#include "qam/ps/OpcUaPublisher.h"
#include "qam/ps/OpcUaSubscriber.h"
#include "qam/rr/CheckedWaits.h"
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

// What a thread of the parent holds at the fork stays held in the child for
// good, and what it was doing there is never finished. Each case makes a
// thread of the parent hold what the teardown of some of the entities would
// take (a listener delivering on the event loop or on the dispatch thread
// holds the subscriber's queue and its poller or monitored item; a poll
// waiting for its answer holds its poller; a publish waiting for its answer
// holds its instance publisher; the core's loop thread runs and is never
// joined in the child); the parent forks there, and the child drops all it
// holds and ends. Then the parent lets go, and its session still works.

using Qos = std::vector<std::shared_ptr<vek::qam::ps::qos::QoS>>;

// What a case gives the child to drop, dropped in this order.
struct Inherited {
    std::unique_ptr<vek::qam::ps::Subscription> subscription;
    std::unique_ptr<vek::qam::ps::InstancePublisher<M5>> instancePublisher;
    std::unique_ptr<vek::qam::ps::Subscriber<M5>> subscriber;
    std::unique_ptr<vek::qam::ps::MrvSubscriber<M5>> mrvSubscriber;
    std::unique_ptr<vek::qam::ps::Publisher<M5>> publisher;
    std::shared_ptr<vek::qam::OpcUaQam> core;

    void drop() {
        subscription.reset();
        instancePublisher.reset();
        subscriber.reset();
        mrvSubscriber.reset();
        publisher.reset();
        core.reset();
    }
};

// A server whose Slow.double answers are held for a long time, a core, and a
// publisher and subscriber that show the parent's session works.
struct Parent {
    Parent() {
        vek::qam::testing::OpcUaTestServer::Options options;
        options.slowAnswersConcurrently = true;
        options.slowDelay = 30s;
        server = std::make_unique<vek::qam::testing::OpcUaTestServer>(vek::qam::testing::freePort(), options);
        position = vek::qam::Uri(server->uri({"ns=1;s=M5PosMeasurements.position"}));
        slow = vek::qam::Uri(server->uri({"ns=1;s=Slow.double"}));
        core = vek::qam::OpcUaQam::create();
        publisher.reset(vek::qam::ps::createOpcUaPublisher<M5, M5Impl>(position, Qos(), {}, core));
        subscriber.reset(vek::qam::ps::createOpcUaSubscriber<M5, M5Impl>(
            position, Qos(), {{"opc.ps.pollingPeriodMs", "5"}}, core));
    }

    // Waits until the server has begun a read or write of Slow.double after
    // the first `before` ones.
    bool slowCallBegun(int before) const {
        const auto end = Clock::now() + 10s;
        while (server->slowCalls() <= before && Clock::now() < end)
            std::this_thread::sleep_for(1ms);
        return server->slowCalls() > before;
    }

    std::unique_ptr<vek::qam::testing::OpcUaTestServer> server;
    vek::qam::Uri position{"opc.tcp://127.0.0.1"};
    vek::qam::Uri slow{"opc.tcp://127.0.0.1"};
    std::shared_ptr<vek::qam::OpcUaQam> core;
    std::unique_ptr<vek::qam::ps::Publisher<M5>> publisher;
    std::unique_ptr<vek::qam::ps::Subscriber<M5>> subscriber;
};

// Subscribes a listener to subscriber that, at its first delivery on a thread
// of the middleware, waits there until the returned function lets it go; the
// delivery holds the subscriber's queue meanwhile. Returns once it waits.
std::function<void()> blockFirstDelivery(Parent& parent, vek::qam::ps::Subscriber<M5>& subscriber,
                                         std::unique_ptr<vek::qam::ps::Subscription>& subscription) {
    struct Gate {
        std::promise<void> entered;
        std::promise<void> letGo;
        std::shared_future<void> released = letGo.get_future().share();
        std::atomic<bool> first{true};
    };
    auto gate = std::make_shared<Gate>();
    auto entered = gate->entered.get_future();
    const auto subscribing = std::this_thread::get_id();
    subscription = subscriber.subscribeAsync(vek::qam::ps::DataEventFilter<M5>(),
                                             [gate, subscribing](vek::qam::ps::Subscriber<M5>&, const auto&) {
                                                 // What was queued already comes on the subscribing thread.
                                                 if (std::this_thread::get_id() == subscribing ||
                                                     !gate->first.exchange(false))
                                                     return;
                                                 gate->entered.set_value();
                                                 gate->released.wait();
                                             });
    auto sample = parent.publisher->createDataEntity();
    sample->setPosition(-1);
    parent.publisher->publish(*sample, 5000ms);
    if (entered.wait_for(20s) != std::future_status::ready)
        throw std::runtime_error("no delivery reached the listener");
    return [gate] { gate->letGo.set_value(); };
}

struct HeldCase {
    const char* name;
    // Fills what the child inherits and makes a thread of the parent hold part
    // of it; returns what lets go.
    std::function<std::function<void()>(Parent&, Inherited&)> hold;
};

const std::vector<HeldCase> heldCases = {
    {"a listener delivering a poll on the event loop",
     [](Parent& parent, Inherited& held) {
         held.subscriber.reset(vek::qam::ps::createOpcUaSubscriber<M5, M5Impl>(
             parent.position, Qos(), {{"opc.ps.usePollSubscriber", "1"}, {"opc.ps.pollingPeriodMs", "5"}},
             parent.core));
         return blockFirstDelivery(parent, *held.subscriber, held.subscription);
     }},
    {"a listener delivering a monitored value on the dispatch thread",
     [](Parent& parent, Inherited& held) {
         held.subscriber.reset(vek::qam::ps::createOpcUaSubscriber<M5, M5Impl>(
             parent.position, Qos(), {{"opc.ps.pollingPeriodMs", "5"}}, parent.core));
         return blockFirstDelivery(parent, *held.subscriber, held.subscription);
     }},
    {"a most-recent-value poll waiting for its answer on the event loop",
     [](Parent& parent, Inherited& held) {
         const int before = parent.server->slowCalls();
         held.mrvSubscriber.reset(vek::qam::ps::createOpcUaMrvSubscriber<M5, M5Impl>(
             parent.slow, Qos(), {{"opc.ps.usePollSubscriber", "1"}, {"opc.ps.pollingPeriodMs", "60000"}},
             parent.core));
         if (!parent.slowCallBegun(before))
             throw std::runtime_error("the poll did not reach the server");
         // The close gives up the poll's wait.
         return std::function<void()>([&held] { held.mrvSubscriber->close(); });
     }},
    {"a publish through an instance publisher waiting for its answer",
     [](Parent& parent, Inherited& held) {
         held.publisher.reset(vek::qam::ps::createOpcUaPublisher<M5, M5Impl>(parent.slow, Qos(), {}, parent.core));
         auto letGo = std::make_shared<std::atomic<bool>>(false);
         dynamic_cast<vek::qam::rr::CheckedWaits&>(*held.publisher).checkWaitsWith([letGo] {
             if (*letGo)
                 throw std::runtime_error("let go");
         });
         auto sample = held.publisher->createDataEntity();
         held.instancePublisher = held.publisher->createInstancePublisher(*sample);
         const int before = parent.server->slowCalls();
         auto publishing = std::make_shared<std::thread>([&held, sample] {
             try {
                 held.instancePublisher->publish(*sample, 60s);
             } catch (const std::exception&) {
             }
         });
         if (!parent.slowCallBegun(before)) {
             *letGo = true;
             publishing->join();
             throw std::runtime_error("the publish did not reach the server");
         }
         return std::function<void()>([letGo, publishing] {
             *letGo = true;
             publishing->join();
         });
     }},
    {"the loop thread of a core the parent made",
     [](Parent&, Inherited& held) {
         held.core = vek::qam::OpcUaQam::create();
         return std::function<void()>([] {});
     }},
};

TEST(OpcUaForkedChild, DropsWhatAThreadOfTheParentHeldAtTheFork) {
    vek::qam::testing::runWithin(300s, "forked children dropping what the parent held", [] {
        Parent parent;
        double value = 0;
        for (const HeldCase& c : heldCases) {
            SCOPED_TRACE(c.name);
            Inherited held;
            const std::function<void()> letGo = c.hold(parent, held);
            const Child ended = forkDroppingAndExiting([&] { held.drop(); });
            letGo();
            EXPECT_LT(ended.dropping, 1s)
                << "the child took " << std::chrono::duration_cast<std::chrono::milliseconds>(ended.dropping).count()
                << " ms to drop what it inherited (" << endLimit.count() << " s: it never did)";
            EXPECT_TRUE(ended.ended) << "the child did not end within "
                                     << std::chrono::duration_cast<std::chrono::seconds>(endLimit).count() << " s";
            EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0)
                << "the child ended with status " << ended.status;
            EXPECT_TRUE(roundTrip(*parent.publisher, *parent.subscriber, ++value))
                << "the child cost the parent its session";
        }
    });
}

// Every use of what a forked child inherited, and every new entity, is
// refused at once with an IllegalStateException that names the fork: the
// child has none of the threads that would serve it, and the subscriber's
// queue is held for good by the parent's listener at the fork.
TEST(OpcUaForkedChild, RefusesEveryUseAtOnce) {
    vek::qam::testing::runWithin(300s, "forked children using what they inherited", [] {
        Parent parent;
        Inherited held;
        held.subscriber.reset(vek::qam::ps::createOpcUaSubscriber<M5, M5Impl>(
            parent.position, Qos(), {{"opc.ps.usePollSubscriber", "1"}, {"opc.ps.pollingPeriodMs", "5"}},
            parent.core));
        held.mrvSubscriber.reset(vek::qam::ps::createOpcUaMrvSubscriber<M5, M5Impl>(
            parent.position, Qos(), {{"opc.ps.pollingPeriodMs", "5"}}, parent.core));
        held.publisher.reset(vek::qam::ps::createOpcUaPublisher<M5, M5Impl>(parent.position, Qos(), {}, parent.core));
        auto sample = held.publisher->createDataEntity();
        held.instancePublisher = held.publisher->createInstancePublisher(*sample);
        const std::function<void()> letGo = blockFirstDelivery(parent, *held.subscriber, held.subscription);
        const vek::qam::ps::DataEventFilter<M5> every;
        const std::vector<std::pair<const char*, std::function<void()>>> uses = {
            {"subscribe", [&] { held.subscriber->subscribe(every, [](auto&, const auto&) {}); }},
            {"subscribeAsync with a listener",
             [&] { held.subscriber->subscribeAsync(every, [](auto&, const auto&) {}); }},
            {"subscribeAsync with a notifier",
             [&] { held.subscriber->subscribeAsync(every, [](vek::qam::ps::Subscriber<M5>&) {}); }},
            {"read", [&] { held.subscriber->read(0); }},
            {"readDataEvents",
             [&] {
                 std::vector<std::shared_ptr<vek::qam::ps::DataEvent<M5>>> events;
                 held.subscriber->readDataEvents(every, events, 1, 0ms);
             }},
            {"poll", [&] { held.subscriber->poll(1, 0ms); }},
            {"readMostRecent", [&] { held.mrvSubscriber->readMostRecent(0ms); }},
            {"publish", [&] { held.publisher->publish(*sample, 1000ms); }},
            {"publish through an instance publisher", [&] { held.instancePublisher->publish(*sample, 1000ms); }},
            {"a new subscriber",
             [&] {
                 delete vek::qam::ps::createOpcUaSubscriber<M5, M5Impl>(parent.position, Qos(), {}, parent.core);
             }},
            {"a new publisher",
             [&] { delete vek::qam::ps::createOpcUaPublisher<M5, M5Impl>(parent.position, Qos(), {}, parent.core); }},
        };
        // The child's exit status says what its use did.
        enum Outcome { Refused, NotRefused = 10, OtherError = 11 };
        for (const auto& [name, use] : uses) {
            SCOPED_TRACE(name);
            const Child ended = forkDroppingAndExiting([&, use = use] {
                try {
                    use();
                } catch (const vek::qam::IllegalStateException& e) {
                    if (std::string(e.what()).find("forked") != std::string::npos)
                        return;
                    std::fprintf(stderr, "%s\n", e.what());
                    std::_Exit(OtherError);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "%s\n", e.what());
                    std::_Exit(OtherError);
                }
                std::_Exit(NotRefused);
            });
            EXPECT_TRUE(ended.ended) << "the child did not end within "
                                     << std::chrono::duration_cast<std::chrono::seconds>(endLimit).count() << " s";
            EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == Refused)
                << "the child's use was not refused at once with an IllegalStateException naming the fork (status "
                << ended.status << "; 10: not refused, 11: another error)";
            EXPECT_LT(ended.dropping, 1s)
                << "the refusal took "
                << std::chrono::duration_cast<std::chrono::milliseconds>(ended.dropping).count() << " ms";
        }
        letGo();
        EXPECT_TRUE(roundTrip(*parent.publisher, *parent.subscriber, 1)) << "a child cost the parent its session";
    });
}

}  // namespace

// Asked by LeakSanitizer, in a build with it, at a process's end. A child
// forked from a thread of a program with others has what those threads held
// but not their stacks, from which alone it is reachable: no leak of its own.
extern "C" int __lsan_is_turned_off() { return ::getpid() != testProcess ? 1 : 0; }
