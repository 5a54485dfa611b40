// Connection-listener queue: staging, removal while visiting, clearing.
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "qam/rr/detail/NotificationQueue.h"

namespace {

using Listener = std::function<void(bool)>;
using Queue = vek::qam::rr::detail::ClearableNotificationQueue<Listener>;
using vek::qam::rr::ListenerRegistration;

// Calls each listener in the queue with value, through visit.
void notify(Queue& queue, bool value) {
    queue.visit([value](const Listener& listener) { listener(value); });
}

// Each add returns a ListenerRegistration. The listener is called, in the order it was added, only
// while its registration lives.
TEST(NotificationQueue, CallsEveryListenerUntilItsRegistrationIsDropped) {
    auto queue = std::make_shared<Queue>();
    std::vector<int> calls;
    auto a = queue->add([&](bool) { calls.push_back(1); });
    auto b = queue->add([&](bool) { calls.push_back(2); });
    notify(*queue, true);
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));

    { ListenerRegistration dropped = std::move(a); }
    calls.clear();
    // Moving a into a registration that left scope removed listener 1, so only listener 2 runs.
    notify(*queue, false);
    EXPECT_EQ(calls, (std::vector<int>{2}));
}

// The listener owns a copy of token, so the weak pointer shows when the listener object itself is
// destroyed: at the end of its registration, not at some later visit.
TEST(NotificationQueue, ListenerDroppedBeforeAnyVisitIsDestroyedAtOnceAndNeverCalled) {
    auto queue = std::make_shared<Queue>();
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> alive = token;
    bool called = false;
    {
        auto registration = queue->add([token, &called](bool) { called = true; });
        // From here on, only the listener's captured copy keeps token alive.
        token.reset();
        EXPECT_FALSE(alive.expired());
    }
    EXPECT_TRUE(alive.expired());
    notify(*queue, true);
    EXPECT_FALSE(called);
}

// Two listeners throw and one is an empty function. The two good ones still run on both visits,
// which gives 4.
TEST(NotificationQueue, ThrowingOrEmptyListenersDoNotStopTheOthers) {
    auto queue = std::make_shared<Queue>();
    int good = 0;
    auto r1 = queue->add([&](bool) { ++good; });
    auto r2 = queue->add([](bool) { throw std::runtime_error("listener failed"); });
    auto r3 = queue->add(Listener());
    auto r4 = queue->add([](bool) { throw 42; });
    auto r5 = queue->add([&](bool) { ++good; });
    notify(*queue, true);
    notify(*queue, false);
    EXPECT_EQ(good, 4);
}

TEST(NotificationQueue, ListenersMayAddAndDropRegistrationsWhileCalled) {
    auto queue = std::make_shared<Queue>();
    std::vector<std::string> calls;
    std::vector<ListenerRegistration> added;
    ListenerRegistration self;
    // Adds a second listener on its first call only. The added listener is not called in the visit
    // that added it; from the next visit on, it runs last.
    auto adder = queue->add([&](bool) {
        calls.push_back("adder");
        if (added.empty())
            added.push_back(queue->add([&](bool) { calls.push_back("added"); }));
    });
    self = queue->add([&](bool) {
        calls.push_back("self");
        // This destroys the registration while its own listener is still running. That listener
        // must not be called again, but the visit still goes on to other.
        self = ListenerRegistration();  // drops its own registration
    });
    auto other = queue->add([&](bool) { calls.push_back("other"); });

    notify(*queue, true);
    EXPECT_EQ(calls, (std::vector<std::string>{"adder", "self", "other"}));
    calls.clear();
    notify(*queue, true);
    EXPECT_EQ(calls, (std::vector<std::string>{"adder", "other", "added"}));
}

// After clear no listener runs. Dropping a registration made before clear must not remove a
// listener added afterwards.
TEST(NotificationQueue, ClearDropsEveryListenerAndOldRegistrationsNeverRemoveNewOnes) {
    auto queue = std::make_shared<Queue>();
    int oldCalls = 0, newCalls = 0;
    auto old = std::make_unique<ListenerRegistration>(queue->add([&](bool) { ++oldCalls; }));
    notify(*queue, true);
    queue->clear();
    notify(*queue, true);
    EXPECT_EQ(oldCalls, 1);

    // The dropped registration leaves its key behind; a listener added after
    // it must still be called.
    old.reset();
    auto fresh = queue->add([&](bool) { ++newCalls; });
    notify(*queue, true);
    EXPECT_EQ(newCalls, 1);
}

// The queue is destroyed first and the registration afterwards, the reverse of the order in the
// other tests.
TEST(NotificationQueue, RegistrationOutlivingItsQueueIsHarmless) {
    auto queue = std::make_shared<Queue>();
    std::weak_ptr<Queue> watched = queue;
    auto registration = std::make_unique<ListenerRegistration>(queue->add([](bool) {}));
    queue.reset();
    EXPECT_TRUE(watched.expired()) << "a registration must not keep its queue alive";
    registration.reset();  // must not touch the destroyed queue (scripts/check-sanitizers sees it)
}

}  // namespace
