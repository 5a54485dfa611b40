// Closing the engine, the subscriber that callbacks receive: once close
// returns no callback runs again, whichever delivery called it, the
// subscriber feeding the engine is closed with it, and a delivery keeps its
// engine alive even when a callback drops every owner of it.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QueueTestSupport.h"
#include "qam/ps/queue/QueuedSubscriber.h"
#include "qam/testing/ThreadState.h"
#include "qam/testing/Watchdog.h"

namespace queue_test {
namespace {

using namespace std::chrono_literals;
using vek::qam::testing::runWithin;
using vek::qam::testing::sleeping;
using Subscriber = vek::qam::ps::Subscriber<Sample>;
using Handle = std::unique_ptr<vek::qam::ps::Subscription>;
using NotifierFn = std::function<void(Subscriber&)>;
using ListenerFn = std::function<void(Subscriber&, const Event&)>;

constexpr auto kLimit = 20s;
// How long the engine's own close waits for a callback in progress.
constexpr auto kCloseWait = 5s;

// How a callback that closes the engine on its first call is registered and
// reached: `run` subscribes `closing` and feeds samples 1 to 3 around it.
struct CloseCase {
    const char* name;
    std::function<void(Engine&, std::function<void(Subscriber&)> closing, Handle&)> run;
};

const std::vector<CloseCase>& closeCases() {
    static const std::vector<CloseCase> cases{
        {"listener", [](Engine& e, auto closing, Handle& h) {
             h = e.subscribeAsync(Filter(), ListenerFn([closing](Subscriber& s, const Event&) { closing(s); }));
             feed(e, 1), feed(e, 2), feed(e, 3);
         }},
        {"notifier", [](Engine& e, auto closing, Handle& h) {
             h = e.subscribeAsync(Filter(), NotifierFn(closing));
             feed(e, 1), feed(e, 2), feed(e, 3);
         }},
        {"listener_on_subscribe", [](Engine& e, auto closing, Handle& h) {
             feed(e, 1), feed(e, 2);
             h = e.subscribeAsync(Filter(), ListenerFn([closing](Subscriber& s, const Event&) { closing(s); }));
             feed(e, 3);
         }},
        {"poll_callback", [](Engine& e, auto closing, Handle& h) {
             feed(e, 1), feed(e, 2);
             h = e.subscribe(Filter(), [closing](Subscriber& s, const Event&) { closing(s); });
             e.poll(0, 0ms);
             feed(e, 3);
         }},
        {"waiting_poll_callback", [](Engine& e, auto closing, Handle& h) {
             h = e.subscribe(Filter(), [closing](Subscriber& s, const Event&) { closing(s); });
             std::thread feeder([&e] { feed(e, 1), feed(e, 2), feed(e, 3); });
             // Ends at the close, however late the feeder runs.
             e.poll(0, 1h);
             feeder.join();
         }},
    };
    return cases;
}

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class ClosedFromItsCallback : public ::testing::TestWithParam<CloseCase> {};

TEST_P(ClosedFromItsCallback, IsNeverCalledAgainAndClosesTheFeedingSubscriber) {
    runWithin(kLimit, GetParam().name, [] {
        auto engine = makeEngine();
        int feederClosed = 0;
        engine->closeWith([&](auto) { ++feederClosed; });
        std::atomic<int> calls{0};
        Handle handle;
        GetParam().run(*engine, [&](Subscriber& s) {
            if (calls++ == 0)
                s.close();
        }, handle);
        EXPECT_EQ(calls.load(), 1);
        EXPECT_EQ(feederClosed, 1);
        engine->close();
        EXPECT_EQ(feederClosed, 1) << "closed once only";
        EXPECT_THROW(engine->read(0), vek::qam::IllegalStateException);
    });
}

// A feeder's close waits for its deliveries under way, as an OPC UA poller
// waits for its running poll: here one that feeds the engine from another
// thread while the callback closes it. The callback's delivery may hold the
// queue lock that intake needs; closing the feeder inside it would wait for
// good.
TEST_P(ClosedFromItsCallback, ClosesAFeederWhoseCloseWaitsForItsOtherIntake) {
    runWithin(kLimit, GetParam().name, [] {
        auto engine = makeEngine();
        std::thread intake;
        bool feederClosed = false;
        engine->closeWith([&](auto) {
            if (intake.joinable())
                intake.join();
            feederClosed = true;
        });
        Handle handle;
        GetParam().run(*engine, [&](Subscriber& s) {
            if (!intake.joinable() && !feederClosed)
                intake = std::thread([&engine] { feed(*engine, 99); });
            s.close();
        }, handle);
        EXPECT_TRUE(feederClosed);
        EXPECT_FALSE(intake.joinable());
    });
}

INSTANTIATE_TEST_SUITE_P(Callbacks, ClosedFromItsCallback, ::testing::ValuesIn(closeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The front closes the engine for its deriving subscriber, which is closing
// already: the feeder's close is not called back.
TEST(EngineClose, ThroughTheFrontStopsDeliveriesWithoutClosingTheFeederAgain) {
    auto engine = makeEngine();
    int feederClosed = 0;
    engine->closeWith([&](auto) { ++feederClosed; });
    int calls = 0;
    Handle handle = engine->subscribeAsync(Filter(), NotifierFn([&](Subscriber&) { ++calls; }));
    EXPECT_TRUE(engine->stop());
    EXPECT_FALSE(engine->stop());
    feed(*engine, 1);
    engine->close();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(feederClosed, 0);
}

// How a callback comes to run on a thread of its own: `start` registers
// `body` and returns the thread that delivers to it (samples 1 to 3).
struct RunningCase {
    const char* name;
    std::function<std::thread(Engine&, std::function<void(Subscriber&)> body, Handle&)> start;
};

const std::vector<RunningCase>& runningCases() {
    static const std::vector<RunningCase> cases{
        {"listener", [](Engine& e, auto body, Handle& h) {
             h = e.subscribeAsync(Filter(), ListenerFn([body](Subscriber& s, const Event&) { body(s); }));
             return std::thread([&e] { feed(e, 1), feed(e, 2), feed(e, 3); });
         }},
        {"poll_callback", [](Engine& e, auto body, Handle& h) {
             h = e.subscribe(Filter(), [body](Subscriber& s, const Event&) { body(s); });
             feed(e, 1), feed(e, 2), feed(e, 3);
             return std::thread([&e] { e.poll(0, 0ms); });
         }},
        {"waiting_poll_callback", [](Engine& e, auto body, Handle& h) {
             h = e.subscribe(Filter(), [body](Subscriber& s, const Event&) { body(s); });
             return std::thread([&e] {
                 std::thread feeder([&e] { feed(e, 1), feed(e, 2), feed(e, 3); });
                 e.poll(0, 1h);
                 feeder.join();
             });
         }},
    };
    return cases;
}

void PrintTo(const RunningCase& c, std::ostream* os) { *os << c.name; }

class CloseBesideARunningCallback : public ::testing::TestWithParam<RunningCase> {};

// A close on another thread returns only once a running callback has, and
// no callback runs after it. The callback is held until the close has begun
// (the subscriber it is handed refuses to create entities), then gives a
// close that does not wait the time to return.

bool closedAlready(Subscriber& s) {
    try {
        s.createDataEntity();
        return false;
    } catch (const vek::qam::IllegalStateException&) {
        return true;
    }
}

TEST_P(CloseBesideARunningCallback, ReturnsOnlyOnceTheCallbackHasAndNoneRunsAfter) {
    runWithin(kLimit, GetParam().name, [] {
        auto engine = makeEngine();
        std::mutex mutex;
        std::condition_variable changed;
        bool inside = false, closeReturned = false;
        int calls = 0;
        Handle handle;
        std::thread delivering = GetParam().start(*engine, [&](Subscriber& s) {
            std::unique_lock<std::mutex> lock(mutex);
            if (calls++ != 0)
                return;
            inside = true;
            changed.notify_all();
            lock.unlock();
            while (!closedAlready(s))
                std::this_thread::yield();
            lock.lock();
            changed.wait_for(lock, 2s, [&] { return closeReturned; });
            inside = false;
        }, handle);
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return inside; });
        }
        engine->close();
        {
            std::lock_guard<std::mutex> lock(mutex);
            closeReturned = true;
            changed.notify_all();
            EXPECT_FALSE(inside) << "close returned while a callback ran";
        }
        delivering.join();
        EXPECT_EQ(calls, 1);
    });
}

INSTANTIATE_TEST_SUITE_P(Callbacks, CloseBesideARunningCallback, ::testing::ValuesIn(runningCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The application holds a lock around close that the running callback waits
// for: close cannot wait for the callback's end, so it stops waiting at its
// limit, closes the engine and says so; the callback then ends.
TEST_P(CloseBesideARunningCallback, HoldingALockTheCallbackWaitsForEndsAtItsLimit) {
    runWithin(kLimit, GetParam().name, [] {
        auto engine = makeEngine();
        std::mutex appLock;
        std::promise<void> entered;
        std::atomic<int> calls{0};
        Handle handle;
        std::unique_lock<std::mutex> hold(appLock);
        std::thread delivering = GetParam().start(*engine, [&](Subscriber&) {
            if (calls++ != 0)
                return;
            entered.set_value();
            const std::lock_guard<std::mutex> wait(appLock);
        }, handle);
        entered.get_future().wait();
        CerrCapture reports;
        const auto started = std::chrono::steady_clock::now();
        engine->close();
        const auto took = std::chrono::steady_clock::now() - started;
        hold.unlock();
        delivering.join();
        EXPECT_GE(took, kCloseWait - 100ms);
        EXPECT_LT(took, kCloseWait + 3s);
        EXPECT_NE(reports.text().find("closed while a callback of it still runs"), std::string::npos)
            << reports.text();
        EXPECT_EQ(calls.load(), 1);
    });
}

// What a poll callback does with its engine while a listener on another
// thread holds the queue lock: `act` returns whether it ended as it must once
// the listener closed the engine.
struct WaitingCase {
    const char* name;
    std::function<bool(Subscriber&, Handle& polled, Handle& listened)> act;
};

const std::vector<WaitingCase>& waitingCases() {
    static const std::vector<WaitingCase> cases{
        // A call into the engine gives up with the closed subscriber's exception.
        {"read", [](Subscriber& s, Handle&, Handle&) {
             try {
                 s.read(0);
             } catch (const vek::qam::IllegalStateException& e) {
                 return std::string(e.what()).find("Subscriber already closed") != std::string::npos;
             }
             return false;
         }},
        // A handle's close gives up too, leaving its entry to the engine's end.
        {"close_own_handle", [](Subscriber&, Handle& polled, Handle&) {
             polled->close();
             return true;
         }},
        {"close_listeners_handle", [](Subscriber&, Handle&, Handle& listened) {
             listened->close();
             return true;
         }},
    };
    return cases;
}

void PrintTo(const WaitingCase& c, std::ostream* os) { *os << c.name; }

class ListenerClosingBesideAWaitingPollCallback : public ::testing::TestWithParam<WaitingCase> {};

// A listener closes the engine, and so waits for a poll callback running on
// another thread, which waits for the lock the listener's delivery holds: the
// poll callback's wait ends as soon as the close has begun, so the close does
// not wait for it to its limit.
TEST_P(ListenerClosingBesideAWaitingPollCallback, EndsTheWaitSoTheCloseDoesNotWaitToItsLimit) {
    runWithin(kLimit, GetParam().name, [] {
        auto engine = makeEngine();
        std::promise<void> pollInside, listenerInside;
        auto listenerInsideFuture = listenerInside.get_future().share();
        std::atomic<bool> waiting{false}, endedAsItMust{false};
        std::atomic<pid_t> pollingTid{0};
        std::atomic<int> pollCalls{0}, listenerCalls{0};
        std::chrono::steady_clock::duration took{};
        Handle polled, listened;
        polled = engine->subscribe(filterOf(State::ALIVE), [&](Subscriber& s, const Event&) {
            if (pollCalls++ != 0)
                return;
            pollInside.set_value();
            listenerInsideFuture.wait();
            waiting = true;
            endedAsItMust = GetParam().act(s, polled, listened);
        });
        listened = engine->subscribeAsync(filterOf(State::NOT_ALIVE), ListenerFn([&](Subscriber& s, const Event&) {
            if (listenerCalls++ != 0)
                return;
            listenerInside.set_value();
            // The poll callback waits for the queue lock, which this delivery holds.
            while (!waiting || !sleeping(pollingTid))
                std::this_thread::yield();
            const auto started = std::chrono::steady_clock::now();
            s.close();
            took = std::chrono::steady_clock::now() - started;
        }));
        feed(*engine, 1);
        std::thread polling([&] {
            pollingTid = gettid();
            engine->poll(1, 0ms);
        });
        pollInside.get_future().wait();
        CerrCapture reports;
        std::thread feeding([&] { feed(*engine, 2, kSource, 0); });
        feeding.join();
        polling.join();
        EXPECT_EQ(listenerCalls.load(), 1);
        EXPECT_TRUE(endedAsItMust);
        EXPECT_LT(took, kCloseWait - 1s) << "close waited for the poll callback to its limit";
        EXPECT_EQ(reports.text().find("closed while a callback of it still runs"), std::string::npos)
            << reports.text();
    });
}

INSTANTIATE_TEST_SUITE_P(PollCallbacks, ListenerClosingBesideAWaitingPollCallback,
                         ::testing::ValuesIn(waitingCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Which handle of the engine the application drops, and how, while a
// listener that closed its own subscriber still runs.
struct DroppedHandle {
    const char* name;
    bool pollServed;  // the handle of a subscribe, not of the listener's subscribeAsync
    bool destroyed;   // destroyed rather than closed
};

void PrintTo(const DroppedHandle& c, std::ostream* os) { *os << c.name; }

class HandleDroppedBesideAListenerThatClosedTheEngine : public ::testing::TestWithParam<DroppedHandle> {};

// The listener closes the subscriber it is handed, then goes on with state
// of the application, which the application frees once the handle is gone:
// the handle's close waits for the listener as on an open engine. Only a
// poll callback of the engine stops waiting (above), since the listener's
// close may wait for it.
TEST_P(HandleDroppedBesideAListenerThatClosedTheEngine, ReturnsOnlyOnceTheListenerHas) {
    runWithin(kLimit, GetParam().name, [] {
        const DroppedHandle& c = GetParam();
        auto engine = makeEngine();
        auto state = std::make_unique<int>(0);
        int* const used = state.get();
        const pid_t droppingTid = gettid();
        std::promise<void> engineClosed;
        std::mutex mutex;
        std::condition_variable changed;
        bool dropped = false;
        std::atomic<bool> dropping{false}, inside{false};
        std::atomic<int> calls{0};
        Handle listened = engine->subscribeAsync(filterOf(State::ALIVE), ListenerFn([&, used](Subscriber& s, const Event&) {
            if (calls++ != 0)
                return;
            inside = true;
            s.close();
            engineClosed.set_value();
            // Once the handle's close waits, it is given the time to return
            // early, past its own wait for the lock to give up.
            while (!(dropping && sleeping(droppingTid)))
                std::this_thread::yield();
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait_for(lock, 500ms, [&] { return dropped; });
            }
            ++*used;
            inside = false;
        }));
        Handle polled = engine->subscribe(filterOf(State::NOT_ALIVE), [](Subscriber&, const Event&) {});
        std::thread feeding([&] { feed(*engine, 1); });
        engineClosed.get_future().wait();
        Handle& handle = c.pollServed ? polled : listened;
        dropping = true;
        if (c.destroyed)
            handle.reset();
        else
            handle->close();
        const bool listenerRan = inside;
        state.reset();
        {
            const std::lock_guard<std::mutex> lock(mutex);
            dropped = true;
        }
        changed.notify_all();
        feeding.join();
        EXPECT_FALSE(listenerRan) << "the handle went while the listener still ran";
        EXPECT_EQ(calls.load(), 1);
    });
}

INSTANTIATE_TEST_SUITE_P(Handles, HandleDroppedBesideAListenerThatClosedTheEngine,
                         ::testing::Values(DroppedHandle{"listeners_closed", false, false},
                                           DroppedHandle{"listeners_destroyed", false, true},
                                           DroppedHandle{"poll_served_closed", true, false},
                                           DroppedHandle{"poll_served_destroyed", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The application holds a lock around the handle's close that the listener,
// which closed its subscriber, then waits for: the close cannot wait for the
// listener's end, so it stops waiting at the limit of a close and says so.
TEST(EngineClose, AHandlesCloseHoldingALockTheListenerWaitsForEndsAtItsLimit) {
    runWithin(kLimit, "handle's close holding the listener's lock", [] {
        auto engine = makeEngine();
        std::mutex appLock;
        std::promise<void> engineClosed;
        std::atomic<int> calls{0};
        Handle handle = engine->subscribeAsync(Filter(), ListenerFn([&](Subscriber& s, const Event&) {
            if (calls++ != 0)
                return;
            s.close();
            engineClosed.set_value();
            const std::lock_guard<std::mutex> wait(appLock);
        }));
        std::unique_lock<std::mutex> hold(appLock);
        std::thread feeding([&] { feed(*engine, 1); });
        engineClosed.get_future().wait();
        CerrCapture reports;
        const auto started = std::chrono::steady_clock::now();
        handle->close();
        const auto took = std::chrono::steady_clock::now() - started;
        hold.unlock();
        feeding.join();
        EXPECT_GE(took, kCloseWait - 100ms);
        EXPECT_LT(took, kCloseWait + 3s);
        EXPECT_NE(reports.text().find("closed while a callback of its subscriber still runs"), std::string::npos)
            << reports.text();
    });
}

// Whether the calling thread now runs on cpu only.
bool pinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// A waiting poll handed an event just before another thread closes the
// engine: its callback either runs before close returns or not at all. The
// polling thread shares one processor with the closing one at the idle
// priority, so it wakes for the event only once the close has returned and
// the closing thread waits for it.
TEST(EngineClose, AWaitingPollStartsNoCallbackAfterCloseReturned) {
    runWithin(kLimit, "poll beside close", [] {
        const int cpu = sched_getcpu();
        ASSERT_GE(cpu, 0);
        ASSERT_TRUE(pinTo(cpu));
        int late = 0;
        for (int round = 0; round < 20; ++round) {
            auto engine = makeEngine();
            std::atomic<bool> closeReturned{false};
            std::promise<void> first;
            std::atomic<int> calls{0};
            Handle handle = engine->subscribe(Filter(), [&](Subscriber&, const Event&) {
                if (calls++ == 0)
                    first.set_value();
                else if (closeReturned)
                    ++late;
            });
            std::atomic<pid_t> pollingTid{0};
            std::atomic<bool> placed{false};
            std::thread polling([&] {
                const sched_param idle{};
                placed = pinTo(cpu) && pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle) == 0;
                pollingTid = gettid();
                engine->poll(2, 1h);
            });
            feed(*engine, 1);
            first.get_future().wait();
            while (!sleeping(pollingTid))
                std::this_thread::sleep_for(1ms);
            feed(*engine, 2);
            engine->close();
            closeReturned = true;
            polling.join();
            ASSERT_TRUE(placed) << "the polling thread could not be put beside the closing one at idle priority";
        }
        EXPECT_EQ(late, 0) << "poll callbacks started after close returned, in 20 rounds";
    });
}

using Front = vek::qam::ps::queue::QueuedSubscriber<Sample, SampleImpl>;

// A listener that drops its handle and the front, the last owners of the
// engine, while the engine delivers to it: the engine lives until the
// delivery is over. Run in a child process, whose exit status tells.
TEST(FrontDelivery, KeepsItsEngineAliveWhenTheCallbackDropsEveryOwner) {
    // Threads of earlier tests may hold locks a forked child would need.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto front = std::make_unique<Front>(QoSList{});
            Handle handle;
            bool aliveAfterDrop = false;
            handle = front->subscribeAsync(Filter(), ListenerFn([&](Subscriber& s, const Event&) {
                                               const std::weak_ptr<Engine> engine =
                                                   dynamic_cast<Engine&>(s).weak_from_this();
                                               handle.reset();
                                               front.reset();
                                               aliveAfterDrop = !engine.expired();
                                           }));
            Front* raw = front.get();
            raw->newData(std::make_unique<SampleImpl>(1), kSource, 1);
            std::exit(aliveAfterDrop && !front ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A program that polls on its main thread and polls and closes again from an
// exit handler, once the thread's own objects are gone: nothing of the
// engine may live in them. The child runs without glibc's per-thread cache,
// which would hide a write into the memory they had.
TEST(EngineClose, PollAndCloseAfterTheThreadEndedEndTheProgramCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0", 1);
    EXPECT_EXIT(
        {
            static std::shared_ptr<Engine> engine = makeEngine();
            static Handle handle = engine->subscribe(Filter(), [](Subscriber&, const Event&) {});
            for (int i = 0; i < 3; ++i) {
                feed(*engine, i);
                engine->poll(0, 0ms);
            }
            std::atexit([] {
                feed(*engine, 9);
                engine->poll(0, 0ms);
                engine->close();
                handle.reset();
                engine.reset();
            });
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace queue_test
