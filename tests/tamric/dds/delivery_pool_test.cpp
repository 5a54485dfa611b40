// In-process deliveries run on a pool of threads: however many listeners of
// the process block at once, each holds up only its own reader, and a
// listener that ends its own thread does not take its reader's later
// deliveries with it. Every case runs under a watchdog, so a hang fails at
// once.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "InProcessDeliveryTest.h"
#include "qam/testing/Watchdog.h"

namespace {

using namespace tamric_dds_inprocess_test;
using vek::qam::testing::runWithin;

constexpr auto kLimit = 90s;
// How long a step may take on a loaded machine before it counts as never.
constexpr auto kBound = 15s;
// More listeners blocked at once than the pool ever had threads.
constexpr int kListeners = 40;

using DeliveryPool = InProcessDeliveryTest;

// Counts arrivals and says when all expected are there.
class Arrivals {
public:
    explicit Arrivals(int expected) : expected(expected) {}
    void arrive() {
        if (++count == expected)
            all.set_value();
    }
    bool allWithin(std::chrono::seconds bound) const { return done.wait_for(bound) == std::future_status::ready; }
    int arrived() const { return count.load(); }

private:
    const int expected;
    std::atomic<int> count{0};
    std::promise<void> all;
    const std::shared_future<void> done = all.get_future().share();
};

// Forty subscribers of one topic, each listener blocked until the test lets
// it go: one sample starts all forty, and a sample on another topic is
// delivered while they block.
TEST_F(DeliveryPool, ManyBlockedListenersHoldUpNoOtherReader) {
    runWithin(kLimit, "many blocked listeners", [&] {
        std::vector<std::unique_ptr<Sub>> blocked;
        std::vector<Handle> handles;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        Arrivals entered(kListeners);
        for (int i = 0; i < kListeners; ++i) {
            blocked.push_back(subscriberOf("many"));
            handles.push_back(blocked.back()->subscribeAsync(DataEventFilter<T>(), Sub::Callback([&](Sub&, const Event&) {
                                                                  entered.arrive();
                                                                  released.wait();
                                                              })));
        }
        auto other = subscriberOf("other");
        Arrivals otherGot(1);
        handles.push_back(other->subscribeAsync(DataEventFilter<T>(),
                                                Sub::Callback([&](Sub&, const Event&) { otherGot.arrive(); })));
        auto manyPub = publisherOf("many");
        auto otherPub = publisherOf("other");
        publish(*manyPub, 1);
        const bool allEntered = entered.allWithin(kBound);
        const int started = entered.arrived();
        publish(*otherPub, 2);
        const bool otherServed = otherGot.allWithin(kBound);
        release.set_value();
        EXPECT_TRUE(allEntered) << started << " of " << kListeners << " listeners started";
        EXPECT_TRUE(otherServed) << "the other topic's listener did not run while the listeners blocked";
        handles.clear();
        for (auto& s : blocked)
            s->close();
        other->close();
    });
}

// Forty listeners, all running at once, each send a request and wait for the
// answer of one responder, another listener of the process: every answer
// comes.
TEST_F(DeliveryPool, ManyListenersWaitingForAResponderAllGetTheirAnswers) {
    runWithin(kLimit, "many requests", [&] {
        auto requestPub = publisherOf("request");
        auto askPub = publisherOf("ask");
        std::vector<std::promise<void>> answers(kListeners);
        std::vector<std::shared_future<void>> answered;
        for (auto& a : answers)
            answered.push_back(a.get_future().share());
        auto requests = subscriberOf("request");
        Handle responder = requests->subscribeAsync(
            DataEventFilter<T>(), Sub::Callback([&](Sub&, const Event& e) { answers.at(number(e)).set_value(); }));
        std::vector<std::unique_ptr<Sub>> askers;
        std::vector<Handle> handles;
        std::atomic<int> late{0};
        Arrivals entered(kListeners);
        Arrivals asked(kListeners);
        for (int i = 0; i < kListeners; ++i) {
            askers.push_back(subscriberOf("ask"));
            handles.push_back(askers.back()->subscribeAsync(DataEventFilter<T>(), Sub::Callback([&, i](Sub&, const Event&) {
                                                                entered.arrive();
                                                                entered.allWithin(kBound);
                                                                publish(*requestPub, i);
                                                                if (answered[i].wait_for(kBound) != std::future_status::ready)
                                                                    ++late;
                                                                asked.arrive();
                                                            })));
        }
        publish(*askPub, 0);
        EXPECT_TRUE(entered.allWithin(kBound)) << entered.arrived() << " of " << kListeners << " askers started";
        EXPECT_TRUE(asked.allWithin(kLimit / 2)) << asked.arrived() << " of " << kListeners << " askers returned";
        EXPECT_EQ(late.load(), 0) << "answers that did not come within " << kBound.count() << " s";
        handles.clear();
        responder.reset();
        for (auto& s : askers)
            s->close();
        requests->close();
    });
}

// How a listener ends the thread it runs on.
struct EndCase {
    const char* name;
    void (*endThread)();
};

// A listener ends its own thread after another sample of its reader came
// while it ran: that sample and later ones are still delivered. In a child
// process, which the ended thread may leave in any state.
TEST_F(DeliveryPool, AListenerEndingItsOwnThreadLeavesItsReaderServed) {
    const std::vector<EndCase> cases{
        {"pthread_exit", [] { ::pthread_exit(nullptr); }},
        {"cancelled",
         [] {
             ::pthread_cancel(::pthread_self());
             ::pthread_testcancel();
         }},
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                bool served = false;
                runWithin(kLimit, c.name, [&] {
                    auto sub = subscriberOf(c.name);
                    auto pub = publisherOf(c.name);
                    std::promise<void> entered;
                    std::promise<void> noted;
                    std::shared_future<void> notedSeen = noted.get_future().share();
                    Arrivals later(2);
                    Handle h = sub->subscribeAsync(DataEventFilter<T>(), Sub::Callback([&](Sub&, const Event& e) {
                                                       if (number(e) != 1) {
                                                           later.arrive();
                                                           return;
                                                       }
                                                       entered.set_value();
                                                       notedSeen.wait();
                                                       c.endThread();
                                                   }));
                    publish(*pub, 1);
                    entered.get_future().get();
                    // Written while the round runs: it leaves the round a note.
                    publish(*pub, 2);
                    noted.set_value();
                    publish(*pub, 3);
                    served = later.allWithin(kBound);
                    h.reset();
                    sub->close();
                });
                std::fprintf(stderr, served ? "served\n" : "the reader was not served after its listener's thread ended\n");
                std::_Exit(served ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
