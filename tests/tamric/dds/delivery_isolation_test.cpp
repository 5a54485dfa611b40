// A callback that blocks or waits stops at most its own reader: the other
// readers of the process are still served, a callback can wait for the reply
// of another listener of the process, and one can close another subscriber
// whose callback runs at that moment and does the same to it, also from a
// poll's callback; the release thread waits for no callback and spins for no
// lock; a close outside callbacks, of a subscriber or of a subscription
// handle, returns only once no callback of it runs (for a subscriber, once
// its callbacks are destroyed too). Every case runs under a watchdog, so a
// hang fails at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "InProcessDeliveryTest.h"
#include "qam/testing/LogCapture.h"
#include "qam/testing/Watchdog.h"

namespace {

using namespace tamric_dds_inprocess_test;
using vek::qam::testing::runWithin;

constexpr auto kLimit = 60s;

class DeliveryIsolation : public InProcessDeliveryTest {
protected:
    // One write taken by two readers; whether the second's listener ran
    // while the first's waited for it.
    bool secondReaderServedWhileFirstWaits() {
        {
            auto warm = subscriberOf("warm");
            auto warmPub = publisherOf("warm");
            std::promise<void> warmed;
            std::atomic<bool> first{true};
            Handle h = warm->subscribeAsync(DataEventFilter<T>(), Sub::Callback([&](Sub&, const Event&) {
                                                if (first.exchange(false))
                                                    warmed.set_value();
                                            }));
            publish(*warmPub, 0);
            warmed.get_future().get();
            h.reset();
            // Waits for the round, whose thread then goes idle.
            warm->close();
        }
        auto pub = publisherOf("x");
        auto sa = subscriberOf("x");
        auto sb = subscriberOf("x");
        std::promise<void> bSeen;
        std::shared_future<void> bSeenF = bSeen.get_future().share();
        std::promise<bool> outcome;
        std::atomic<bool> firstA{true};
        std::atomic<bool> firstB{true};
        Handle ha = sa->subscribeAsync(DataEventFilter<T>(), Sub::Callback([&](Sub&, const Event&) {
                                           if (firstA.exchange(false))
                                               outcome.set_value(bSeenF.wait_for(10s) == std::future_status::ready);
                                       }));
        Handle hb = sb->subscribeAsync(DataEventFilter<T>(), Sub::Callback([&](Sub&, const Event&) {
                                           if (firstB.exchange(false))
                                               bSeen.set_value();
                                       }));
        publish(*pub, 1);
        const bool served = outcome.get_future().get();
        ha.reset();
        hb.reset();
        sa->close();
        sb->close();
        return served;
    }
};

// How a listener waits for the reply that another listener of the process
// sends to its request.
struct WaitCase {
    const char* name;
    // Returns whether the reply came; replies is the subscriber of the replies,
    // answered is set by the responder's listener.
    std::function<bool(Sub& replies, std::shared_future<void> answered)> wait;
};

// A listener triggered by a sample published in the process publishes a
// request and waits for the reply of the responder, another listener of the
// process: the reply comes.
TEST_F(DeliveryIsolation, ACallbackWaitingForAnotherListenerOfTheProcessGetsItsReply) {
    const std::vector<WaitCase> cases{
        {"readDataEvents",
         [](Sub& replies, std::shared_future<void>) {
             std::vector<std::shared_ptr<Event>> events;
             return replies.readDataEvents(DataEventFilter<T>(), events, 1, 10s) == 1;
         }},
        {"a future the responder sets",
         [](Sub&, std::shared_future<void> answered) {
             return answered.wait_for(10s) == std::future_status::ready;
         }},
    };
    for (const WaitCase& c : cases) {
        SCOPED_TRACE(c.name);
        runWithin(kLimit, c.name, [&] {
            auto triggers = subscriberOf("trigger");
            auto requests = subscriberOf("request");
            auto replies = subscriberOf("reply");
            auto triggerPub = publisherOf("trigger");
            auto requestPub = publisherOf("request");
            auto replyPub = publisherOf("reply");
            std::promise<void> answeredSet;
            std::shared_future<void> answered = answeredSet.get_future().share();
            std::promise<bool> outcome;
            Handle responder = requests->subscribeAsync(DataEventFilter<T>(), Sub::Callback([&](Sub&, const Event&) {
                                                            publish(*replyPub, 2);
                                                            answeredSet.set_value();
                                                        }));
            Handle asker = triggers->subscribeAsync(DataEventFilter<T>(), Sub::Callback([&](Sub&, const Event&) {
                                                        publish(*requestPub, 1);
                                                        outcome.set_value(c.wait(*replies, answered));
                                                    }));
            publish(*triggerPub, 0);
            EXPECT_TRUE(outcome.get_future().get());
            asker.reset();
            responder.reset();
            for (auto* s : {triggers.get(), requests.get(), replies.get()})
                s->close();
        });
    }
}

// A listener blocked until the test lets it go stops only its own reader: a
// sample published afterwards to another topic is delivered meanwhile.
TEST_F(DeliveryIsolation, ABlockedListenerStopsOnlyItsOwnReader) {
    runWithin(kLimit, "blocked listener", [&] {
        auto slow = subscriberOf("slow");
        auto other = subscriberOf("other");
        auto slowPub = publisherOf("slow");
        auto otherPub = publisherOf("other");
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::promise<void> otherGot;
        std::atomic<bool> firstSlow{true};
        std::atomic<bool> firstOther{true};
        Handle s = slow->subscribeAsync(DataEventFilter<T>(), Sub::Callback([&](Sub&, const Event&) {
                                            if (!firstSlow.exchange(false))
                                                return;
                                            entered.set_value();
                                            released.wait();
                                        }));
        Handle o = other->subscribeAsync(DataEventFilter<T>(), Sub::Callback([&](Sub&, const Event&) {
                                             if (firstOther.exchange(false))
                                                 otherGot.set_value();
                                         }));
        publish(*slowPub, 1);
        entered.get_future().get();
        publish(*otherPub, 2);
        const bool served = otherGot.get_future().wait_for(10s) == std::future_status::ready;
        release.set_value();
        EXPECT_TRUE(served);
        s.reset();
        o.reset();
        slow->close();
        other->close();
    });
}

// Holds each caller until count callers are there, or until the bound passes;
// whether they all met.
class MeetingPoint {
public:
    explicit MeetingPoint(int count) : missing(count) {}

    bool arrive(std::chrono::seconds bound) {
        std::unique_lock<std::mutex> lock(mutex);
        if (--missing == 0)
            met.notify_all();
        return met.wait_for(lock, bound, [this] { return missing <= 0; });
    }

private:
    std::mutex mutex;
    std::condition_variable met;
    int missing;
};

// What a listener of one subscriber does to the other while the other's
// listener runs too.
struct CrossCase {
    const char* name;
    std::function<void(Sub& other, Subscription& otherHandle)> act;
};

// Ending the other subscriber, or the other's registration.
const std::vector<CrossCase> endings{
    {"subscriber close", [](Sub& other, Subscription&) { other.close(); }},
    {"subscription handle close", [](Sub&, Subscription& otherHandle) { otherHandle.close(); }},
};

// Set when the callback that holds it, and so all the callback holds, is
// destroyed.
struct Sentinel {
    std::promise<void> gone;
    ~Sentinel() { gone.set_value(); }
};

// The listeners of two subscribers run at once on two threads, and each ends
// (or subscribes on) the other: both calls return, neither waiting for the
// other's running callback. Several rounds, each under the watchdog.
TEST_F(DeliveryIsolation, CallbacksRunningAtOnceThatEndEachOtherBothReturn) {
    std::vector<CrossCase> cases = endings;
    cases.push_back(
        {"subscribe on the other",
         [](Sub& other, Subscription&) {
             // The filter clashes with the other's registration: any answer
             // is fine, waiting for the other's callback is not.
             try {
                 Handle kept = other.subscribeAsync(DataEventFilter<T>(), Sub::Callback([](Sub&, const Event&) {}));
             } catch (const std::exception&) {
             }
         }});
    for (const CrossCase& c : cases) {
        SCOPED_TRACE(c.name);
        runWithin(kLimit, c.name, [&] {
            auto pubA = publisherOf("a");
            auto pubB = publisherOf("b");
            for (int round = 0; round < 3; ++round) {
                SCOPED_TRACE("round " + std::to_string(round));
                std::shared_ptr<Sub> subA = subscriberOf("a");
                std::shared_ptr<Sub> subB = subscriberOf("b");
                MeetingPoint both(2);
                std::atomic<int> met{0};
                std::promise<void> aDone;
                std::promise<void> bDone;
                std::shared_ptr<Subscription> a;
                std::shared_ptr<Subscription> b;
                std::atomic<bool> firstA{true};
                std::atomic<bool> firstB{true};
                auto listener = [&](std::atomic<bool>& first, Sub& other, std::shared_ptr<Subscription>& otherHandle,
                                    std::promise<void>& done) {
                    return Sub::Callback([&](Sub&, const Event&) {
                        if (!first.exchange(false))
                            return;
                        if (both.arrive(10s))
                            ++met;
                        c.act(other, *otherHandle);
                        done.set_value();
                    });
                };
                a = subA->subscribeAsync(DataEventFilter<T>(), listener(firstA, *subB, b, aDone));
                b = subB->subscribeAsync(DataEventFilter<T>(), listener(firstB, *subA, a, bDone));
                publish(*pubA, round);
                publish(*pubB, round);
                aDone.get_future().get();
                bDone.get_future().get();
                EXPECT_EQ(met.load(), 2) << "the two callbacks did not run at once";
                a->close();
                b->close();
                subA->close();
                subB->close();
            }
        });
    }
}

// One delivery thread idle, and one write that two readers of the process
// take: the first reader's listener waits for the second's, which still gets
// a thread of its own. In a child process, whose delivery threads are only
// the one that the first sample started.
TEST_F(DeliveryIsolation, OneWriteToTwoReadersGetsAThreadForEach) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool served = false;
            runWithin(kLimit, "two readers of one write", [&] { served = secondReaderServedWhileFirstWaits(); });
            std::fprintf(stderr, served ? "served\n" : "the second reader starved while the first waited\n");
            std::_Exit(served ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A listener closes a publisher and the test's thread drops it at once: its
// DDS publisher goes after its writer, which the listener's close handed to
// the release thread, and no deletion is refused.
TEST_F(DeliveryIsolation, APublisherClosedByAListenerAndDroppedOutsideLeavesNothingBehind) {
    vek::qam::testing::LogCapture logs;
    runWithin(kLimit, "publisher closed in a listener", [&] {
        auto trigger = subscriberOf("trigger");
        auto triggerPub = publisherOf("trigger");
        for (int round = 0; round < 20; ++round) {
            std::unique_ptr<Pub> victim = publisherOf("victim");
            std::promise<void> closed;
            std::atomic<bool> first{true};
            Handle h = trigger->subscribeAsync(DataEventFilter<T>(), Sub::Callback([&](Sub&, const Event&) {
                                                   if (!first.exchange(false))
                                                       return;
                                                   victim->close();
                                                   closed.set_value();
                                               }));
            publish(*triggerPub, round);
            closed.get_future().get();
            victim.reset();
            h.reset();
        }
        trigger->close();
    });
    const auto refused = logs.find("zoc.qam.dds.publisher", "Failed to delete");
    EXPECT_TRUE(refused.empty()) << refused.size() << " of 20, first: " << refused.front().message;
}

// A listener closes subscriber A while A's callback is blocked on another
// thread, then a subscription handle of D: the rest of A's close waits for
// that callback without holding up the release of D's registration, whose
// callback is destroyed while A's still blocks.
TEST_F(DeliveryIsolation, AReleaseWaitingForARunningCallbackHoldsUpNoOtherRelease) {
    runWithin(kLimit, "release behind a blocked callback", [&] {
        std::shared_ptr<Sub> subA = subscriberOf("a");
        auto trigger = subscriberOf("trigger");
        auto subD = subscriberOf("d");
        auto pubA = publisherOf("a");
        auto triggerPub = publisherOf("trigger");
        std::promise<void> entered;
        std::promise<void> let;
        std::shared_future<void> letGo = let.get_future().share();
        std::atomic<bool> firstA{true};
        Handle a = subA->subscribeAsync(DataEventFilter<T>(), Sub::Callback([&](Sub&, const Event&) {
                                            if (!firstA.exchange(false))
                                                return;
                                            entered.set_value();
                                            letGo.wait_for(kLimit / 2);
                                        }));
        auto sentinel = std::make_shared<Sentinel>();
        std::future<void> dGone = sentinel->gone.get_future();
        std::shared_ptr<Subscription> d =
            subD->subscribeAsync(DataEventFilter<T>(), Sub::Callback([held = std::move(sentinel)](Sub&, const Event&) {}));
        std::promise<void> asked;
        std::atomic<bool> firstTrigger{true};
        Handle t = trigger->subscribeAsync(DataEventFilter<T>(), Sub::Callback([&](Sub&, const Event&) {
                                               if (!firstTrigger.exchange(false))
                                                   return;
                                               subA->close();
                                               d->close();
                                               asked.set_value();
                                           }));
        publish(*pubA, 1);
        entered.get_future().get();
        publish(*triggerPub, 2);
        asked.get_future().get();
        const bool released = dGone.wait_for(10s) == std::future_status::ready;
        let.set_value();
        EXPECT_TRUE(released) << "D's registration waited for A's blocked callback";
        a.reset();
        t.reset();
        d.reset();
        trigger->close();
        subD->close();
    });
}

// A listener closes subscriber A while A's callback runs on another thread;
// the close of A outside callbacks that follows returns only once that
// callback has ended, so that the application may then free what the
// callback uses. The callback goes on by itself after a while.
TEST_F(DeliveryIsolation, ACloseAfterACallbacksCloseReturnsOnceTheRunningCallbackHasEnded) {
    runWithin(kLimit, "close after a callback's close", [&] {
        std::shared_ptr<Sub> subA = subscriberOf("a");
        auto trigger = subscriberOf("trigger");
        auto pubA = publisherOf("a");
        auto triggerPub = publisherOf("trigger");
        std::promise<void> entered;
        std::promise<void> let;
        std::shared_future<void> letGo = let.get_future().share();
        std::promise<void> ended;
        std::atomic<bool> callbackEnded{false};
        std::atomic<bool> firstA{true};
        Handle a = subA->subscribeAsync(DataEventFilter<T>(), Sub::Callback([&](Sub&, const Event&) {
                                            if (!firstA.exchange(false))
                                                return;
                                            entered.set_value();
                                            letGo.wait_for(3s);
                                            callbackEnded = true;
                                            ended.set_value();
                                        }));
        std::promise<void> closedInCallback;
        std::atomic<bool> firstTrigger{true};
        Handle t = trigger->subscribeAsync(DataEventFilter<T>(), Sub::Callback([&](Sub&, const Event&) {
                                               if (!firstTrigger.exchange(false))
                                                   return;
                                               subA->close();
                                               closedInCallback.set_value();
                                           }));
        publish(*pubA, 1);
        entered.get_future().get();
        publish(*triggerPub, 2);
        closedInCallback.get_future().get();
        subA->close();
        EXPECT_TRUE(callbackEnded.load()) << "close returned while A's callback still ran";
        let.set_value();
        ended.get_future().get();
        a.reset();
        t.reset();
        trigger->close();
    });
}

// What serves a registration: a listener, a notifier, or a poll's callback
// (on a thread the test polls on).
enum class Served { listener, notifier, poll };

const char* nameOf(Served served) {
    return served == Served::listener ? "listener" : served == Served::notifier ? "notifier" : "poll";
}

// Registers work on sub, called as served says: with each sample, or each
// time samples are there.
std::shared_ptr<Subscription> registerWork(Sub& sub, Served served, const DataEventFilter<T>& filter,
                                           std::function<void()> work) {
    if (served == Served::notifier)
        return sub.subscribeAsync(filter, Sub::Notifier([work](Sub&) { work(); }));
    Sub::Callback callback([work](Sub&, const Event&) { work(); });
    return served == Served::poll ? sub.subscribe(filter, callback) : sub.subscribeAsync(filter, callback);
}

// Who closes A's subscription handle first, from a callback, and how the
// test's thread then ends it.
struct LaterEnding {
    Served served;
    bool byItsOwnCallback;  // not by a listener of another subscriber
    bool destroy;           // the handle destroyed, not closed
};

// A's subscription handle is closed from a callback (a listener of another
// subscriber, or A's own callback) while A's callback runs on another thread;
// the test's thread then closes or destroys that handle and at once frees
// what A's callback uses: the close returns only once that callback has
// ended. For each kind of registration.
TEST_F(DeliveryIsolation, AHandlesCloseAfterACallbacksCloseReturnsOnceTheRunningCallbackHasEnded) {
    std::vector<LaterEnding> cases;
    for (Served served : {Served::listener, Served::notifier, Served::poll}) {
        cases.push_back({served, false, false});
        cases.push_back({served, false, true});
        cases.push_back({served, true, false});
    }
    for (const LaterEnding& c : cases) {
        const std::string name = std::string(nameOf(c.served)) + ", first closed by " +
                                 (c.byItsOwnCallback ? "itself" : "another subscriber's listener") + ", then " +
                                 (c.destroy ? "destroyed" : "closed");
        SCOPED_TRACE(name);
        runWithin(kLimit, name, [&] {
            std::shared_ptr<Sub> subA = subscriberOf("a");
            auto trigger = subscriberOf("trigger");
            auto pubA = publisherOf("a");
            auto triggerPub = publisherOf("trigger");
            std::shared_ptr<Subscription> a;
            std::promise<void> entered;
            std::promise<void> closedInCallback;
            std::promise<void> let;
            std::shared_future<void> letGo = let.get_future().share();
            std::promise<void> ended;
            auto used = std::make_unique<std::atomic<bool>>(false);
            std::atomic<bool> firstA{true};
            a = registerWork(*subA, c.served, DataEventFilter<T>(), [&, usedHere = used.get()] {
                if (!firstA.exchange(false))
                    return;
                entered.set_value();
                if (c.byItsOwnCallback) {
                    a->close();
                    closedInCallback.set_value();
                }
                letGo.wait_for(1s);
                usedHere->store(true);
                ended.set_value();
            });
            std::future<std::size_t> polling;
            if (c.served == Served::poll)
                polling = std::async(std::launch::async, [&] { return subA->poll(0, kLimit / 2); });
            std::atomic<bool> firstTrigger{true};
            Handle t = trigger->subscribeAsync(DataEventFilter<T>(), Sub::Callback([&](Sub&, const Event&) {
                                                   if (!firstTrigger.exchange(false))
                                                       return;
                                                   a->close();
                                                   closedInCallback.set_value();
                                               }));
            publish(*pubA, 1);
            entered.get_future().get();
            if (!c.byItsOwnCallback)
                publish(*triggerPub, 2);
            closedInCallback.get_future().get();
            if (c.destroy)
                a.reset();
            else
                a->close();
            const bool callbackEnded = used->load();
            used.reset();
            EXPECT_TRUE(callbackEnded) << "the handle's close returned while A's callback still ran";
            let.set_value();
            ended.get_future().get();
            t.reset();
            subA->close();
            if (polling.valid())
                polling.get();
            trigger->close();
        });
    }
}

// Held by a callback; its destruction says it has begun, then waits a while
// for the test before it writes to what the test owns.
struct SlowDestruction {
    SlowDestruction(std::promise<void>& begun, std::shared_future<void> letGo, std::atomic<bool>* destroyed,
                    std::promise<void>& over)
        : begun(begun), letGo(std::move(letGo)), destroyed(destroyed), over(over) {}
    SlowDestruction(const SlowDestruction&) = delete;
    SlowDestruction& operator=(const SlowDestruction&) = delete;
    ~SlowDestruction() {
        begun.set_value();
        letGo.wait_for(1s);
        destroyed->store(true);
        over.set_value();
    }

    std::promise<void>& begun;
    std::shared_future<void> letGo;
    std::atomic<bool>* destroyed;
    std::promise<void>& over;
};

// A listener of another subscriber closes A; while A's release, on the
// release thread, destroys A's callback, the test's thread closes A too: that
// close returns only once what the callback held is destroyed, so the
// application may then free what the destruction uses.
TEST_F(DeliveryIsolation, ACloseAfterACallbacksCloseReturnsOnceTheCallbacksAreDestroyed) {
    runWithin(kLimit, "close while the callbacks are destroyed", [&] {
        std::shared_ptr<Sub> subA = subscriberOf("a");
        auto trigger = subscriberOf("trigger");
        auto triggerPub = publisherOf("trigger");
        std::promise<void> begun;
        std::promise<void> let;
        std::promise<void> over;
        auto destroyed = std::make_unique<std::atomic<bool>>(false);
        auto held = std::make_shared<SlowDestruction>(begun, let.get_future().share(), destroyed.get(), over);
        Handle a = subA->subscribeAsync(DataEventFilter<T>(),
                                        Sub::Callback([held = std::move(held)](Sub&, const Event&) {}));
        std::atomic<bool> firstTrigger{true};
        Handle t = trigger->subscribeAsync(DataEventFilter<T>(), Sub::Callback([&](Sub&, const Event&) {
                                               if (firstTrigger.exchange(false))
                                                   subA->close();
                                           }));
        publish(*triggerPub, 1);
        begun.get_future().get();
        subA->close();
        const bool done = destroyed->load();
        destroyed.reset();
        EXPECT_TRUE(done) << "close returned while A's callback was still being destroyed";
        let.set_value();
        over.get_future().get();
        a.reset();
        t.reset();
        trigger->close();
    });
}

// The same, but what A's callback held waits in its destructor for a lock
// the test's thread holds around its close: that close gives up its wait for
// the destruction after a while and says so, instead of waiting for good.
TEST_F(DeliveryIsolation, ACloseAfterACallbacksCloseUnderALockItsDestructorTakesEnds) {
    runWithin(kLimit, "close under a lock the callbacks' destructor takes", [&] {
        vek::qam::testing::LogCapture logs;
        std::shared_ptr<Sub> subA = subscriberOf("a");
        auto trigger = subscriberOf("trigger");
        auto triggerPub = publisherOf("trigger");
        auto appLock = std::make_shared<std::mutex>();
        std::promise<void> begun;
        struct TakesTheLock {
            TakesTheLock(std::shared_ptr<std::mutex> appLock, std::promise<void>* begun)
                : appLock(std::move(appLock)), begun(begun) {}
            std::shared_ptr<std::mutex> appLock;
            std::promise<void>* begun;
            ~TakesTheLock() {
                begun->set_value();
                const std::lock_guard<std::mutex> taken(*appLock);
            }
        };
        auto held = std::make_shared<TakesTheLock>(appLock, &begun);
        Handle a = subA->subscribeAsync(DataEventFilter<T>(),
                                        Sub::Callback([held = std::move(held)](Sub&, const Event&) {}));
        std::atomic<bool> firstTrigger{true};
        Handle t = trigger->subscribeAsync(DataEventFilter<T>(), Sub::Callback([&](Sub&, const Event&) {
                                               if (firstTrigger.exchange(false))
                                                   subA->close();
                                           }));
        {
            const std::lock_guard<std::mutex> taken(*appLock);
            publish(*triggerPub, 1);
            begun.get_future().get();
            subA->close();
        }
        EXPECT_TRUE(logs.contains("zoc.qam.dds.subscriber", "close returns while what the callbacks held is still being destroyed"));
        a.reset();
        t.reset();
        trigger->close();
    });
}

// A listener whose copy numbered blockAt waits until the test lets it go: a
// registration makes its last copy under the subscriber's table locks.
struct HeldListener {
    struct Gate {
        std::atomic<int> copies{0};
        int blockAt = 0;  // none when 0
        std::promise<void> holding;
        std::shared_future<void> letGo;
    };
    explicit HeldListener(std::shared_ptr<Gate> gate) : gate(std::move(gate)) {}
    HeldListener(const HeldListener& other) : gate(other.gate) {
        if (++gate->copies == gate->blockAt) {
            gate->holding.set_value();
            gate->letGo.wait();
        }
    }
    void operator()(Sub&, const Event&) const {}

    std::shared_ptr<Gate> gate;
};

// The CPU time the process has used.
std::chrono::nanoseconds processCpuTime() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A listener of another subscriber closes A's subscription handle while a
// registration on A holds A's tables (here for a second): taking the ended
// registration out waits for the tables on the release thread instead of
// handing itself over again and again, which kept a core busy. For each kind
// of registration.
TEST_F(DeliveryIsolation, AHandleEndedWhileARegistrationHoldsTheTablesWaitsWithoutSpinning) {
    for (Served served : {Served::listener, Served::notifier, Served::poll}) {
        SCOPED_TRACE(nameOf(served));
        runWithin(kLimit, nameOf(served), [&] {
            // How many copies of the listener a registration makes.
            auto counted = std::make_shared<HeldListener::Gate>();
            {
                auto scratch = subscriberOf("scratch");
                Handle h = scratch->subscribeAsync(DataEventFilter<T>(), Sub::Callback(HeldListener(counted)));
                scratch->close();
            }
            std::shared_ptr<Sub> subA = subscriberOf("a");
            auto trigger = subscriberOf("trigger");
            auto triggerPub = publisherOf("trigger");
            DataEventFilter<T> alive;
            alive.setInstanceState(vek::qam::ps::InstanceState::ALIVE);
            DataEventFilter<T> notAlive;
            notAlive.setInstanceState(vek::qam::ps::InstanceState::NOT_ALIVE);
            std::shared_ptr<Subscription> a = registerWork(*subA, served, alive, [] {});

            auto gate = std::make_shared<HeldListener::Gate>();
            gate->blockAt = counted->copies.load();
            std::promise<void> let;
            gate->letGo = let.get_future().share();
            std::future<void> holding = gate->holding.get_future();
            auto registering = std::async(std::launch::async, [&] {
                return subA->subscribeAsync(notAlive, Sub::Callback(HeldListener(gate)));
            });
            holding.get();

            std::promise<void> closedInCallback;
            std::atomic<bool> firstTrigger{true};
            Handle t = trigger->subscribeAsync(DataEventFilter<T>(), Sub::Callback([&](Sub&, const Event&) {
                                                   if (!firstTrigger.exchange(false))
                                                       return;
                                                   a->close();
                                                   closedInCallback.set_value();
                                               }));
            publish(*triggerPub, 1);
            closedInCallback.get_future().get();
            const auto before = processCpuTime();
            std::this_thread::sleep_for(1s);
            const auto used = processCpuTime() - before;
            let.set_value();
            Handle registered = registering.get();
            EXPECT_LT(used, 500ms) << "the process used "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(used).count()
                                   << " ms of CPU in the second the registration held A's tables";
            registered.reset();
            a.reset();
            t.reset();
            subA->close();
            trigger->close();
        });
    }
}

// A poll's callback blocks while a listener ends its subscriber, or its
// registration, and then D's registration: what waits for the poll's
// callback goes on once it ends, without holding up the release of D's
// registration, whose callback is destroyed while the poll's still blocks.
TEST_F(DeliveryIsolation, AReleaseWaitingForAPollCallbackHoldsUpNoOtherRelease) {
    for (const CrossCase& c : endings) {
        SCOPED_TRACE(c.name);
        runWithin(kLimit, c.name, [&] {
            std::shared_ptr<Sub> polled = subscriberOf("p");
            auto trigger = subscriberOf("trigger");
            auto subD = subscriberOf("d");
            auto pubP = publisherOf("p");
            auto triggerPub = publisherOf("trigger");
            std::promise<void> entered;
            std::promise<void> let;
            std::shared_future<void> letGo = let.get_future().share();
            std::atomic<bool> firstP{true};
            std::shared_ptr<Subscription> p =
                polled->subscribe(DataEventFilter<T>(), Sub::Callback([&](Sub&, const Event&) {
                                      if (!firstP.exchange(false))
                                          return;
                                      entered.set_value();
                                      letGo.wait_for(kLimit / 2);
                                  }));
            auto polling = std::async(std::launch::async, [&] { return polled->poll(0, kLimit / 2); });
            auto sentinel = std::make_shared<Sentinel>();
            std::future<void> dGone = sentinel->gone.get_future();
            std::shared_ptr<Subscription> d = subD->subscribeAsync(
                DataEventFilter<T>(), Sub::Callback([held = std::move(sentinel)](Sub&, const Event&) {}));
            std::promise<void> asked;
            std::atomic<bool> firstTrigger{true};
            Handle t = trigger->subscribeAsync(DataEventFilter<T>(), Sub::Callback([&](Sub&, const Event&) {
                                                   if (!firstTrigger.exchange(false))
                                                       return;
                                                   c.act(*polled, *p);
                                                   d->close();
                                                   asked.set_value();
                                               }));
            publish(*pubP, 1);
            entered.get_future().get();
            publish(*triggerPub, 2);
            asked.get_future().get();
            const bool released = dGone.wait_for(10s) == std::future_status::ready;
            let.set_value();
            EXPECT_TRUE(released) << "D's registration waited for the poll's callback";
            polled->close();
            polling.get();
            p->close();
            t.reset();
            d.reset();
            trigger->close();
            subD->close();
        });
    }
}

// A poll's callback ends subscriber A, or A's registration, while A's
// listener runs and subscribes on the polled subscriber, whose lock the
// poll's callback holds: both calls return. Several rounds, each under the
// watchdog.
TEST_F(DeliveryIsolation, APollCallbackEndingAListenerThatSubscribesOnThePolledSubscriberReturns) {
    for (const CrossCase& c : endings) {
        SCOPED_TRACE(c.name);
        runWithin(kLimit, c.name, [&] {
            auto pubA = publisherOf("a");
            auto pubP = publisherOf("p");
            for (int round = 0; round < 3; ++round) {
                SCOPED_TRACE("round " + std::to_string(round));
                std::shared_ptr<Sub> subA = subscriberOf("a");
                std::shared_ptr<Sub> polled = subscriberOf("p");
                MeetingPoint both(2);
                std::atomic<int> met{0};
                std::promise<void> aDone;
                std::promise<void> pDone;
                std::atomic<bool> firstA{true};
                std::atomic<bool> firstP{true};
                std::shared_ptr<Subscription> a =
                    subA->subscribeAsync(DataEventFilter<T>(), Sub::Callback([&](Sub&, const Event&) {
                                             if (!firstA.exchange(false))
                                                 return;
                                             if (both.arrive(10s))
                                                 ++met;
                                             // Clashes with the poll's registration: any answer is fine.
                                             try {
                                                 Handle kept = polled->subscribeAsync(
                                                     DataEventFilter<T>(), Sub::Callback([](Sub&, const Event&) {}));
                                             } catch (const std::exception&) {
                                             }
                                             aDone.set_value();
                                         }));
                std::shared_ptr<Subscription> p =
                    polled->subscribe(DataEventFilter<T>(), Sub::Callback([&](Sub&, const Event&) {
                                          if (!firstP.exchange(false))
                                              return;
                                          if (both.arrive(10s))
                                              ++met;
                                          c.act(*subA, *a);
                                          pDone.set_value();
                                      }));
                auto polling = std::async(std::launch::async, [&] { return polled->poll(0, kLimit); });
                publish(*pubP, round);
                publish(*pubA, round);
                aDone.get_future().get();
                pDone.get_future().get();
                EXPECT_EQ(met.load(), 2) << "the two callbacks did not run at once";
                a->close();
                p->close();
                subA->close();
                polled->close();
                polling.get();
            }
        });
    }
}

}  // namespace
