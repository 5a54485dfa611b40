// The most-recent-value store.
#include <thread>

#include <gtest/gtest.h>

#include "QueueTestSupport.h"
#include "qam/ps/queue/MapMrvSubscriber.h"

namespace queue_test {
namespace {

using Store = vek::qam::ps::queue::MapMrvSubscriber<Sample, SampleImpl>;
using KeyedStore = vek::qam::ps::queue::MapMrvSubscriber<Keyed, KeyedImpl>;
using Clock = std::chrono::steady_clock;

// Keyless samples share one slot, so each newData replaces the held value: after 1, 2, 3 only 3 is
// left. On an empty store a zero timeout read returns an empty vector.
TEST(MrvStore, KeepsOnlyTheLatestValueOfAKeylessType) {
    Store store;
    EXPECT_TRUE(store.readMostRecent(milliseconds(0)).empty());
    for (int v = 1; v <= 3; ++v)
        store.newData(std::make_unique<SampleImpl>(v));
    EXPECT_EQ(values(store.readMostRecent(milliseconds(0))), (std::vector<int>{3}));
}

TEST(MrvStore, KeepsOneValuePerInstanceOfAKeyedType) {
    KeyedStore store;
    store.newData(std::make_unique<KeyedImpl>(1, 10));
    store.newData(std::make_unique<KeyedImpl>(2, 20));
    // Same key as the first sample, so value 11 replaces 10 for key 1, while key 2 keeps its 20.
    store.newData(std::make_unique<KeyedImpl>(1, 11));
    std::vector<std::pair<int, int>> kept;
    for (const auto& v : store.readMostRecent(milliseconds(0)))
        kept.emplace_back(v->getKey(), v->getValue());
    // The test does not rely on the order of readMostRecent's result, so the pairs are sorted
    // before they are compared.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::pair<int, int>>{{1, 11}, {2, 20}}));
}

TEST(MrvStore, WaitsTheWholeTimeoutAndReturnsWhatArrivedMeanwhile) {
    Store store;
    std::thread feeder([&] {
        std::this_thread::sleep_for(milliseconds(20));
        store.newData(std::make_unique<SampleImpl>(7));
        store.close();  // does not interrupt the sleeping read
    });
    const auto start = Clock::now();
    // The read sleeps the full 120 ms, even though the value arrives at about 20 ms and close
    // follows. It returns what is held when the sleep ends, here 7.
    const auto result = store.readMostRecent(milliseconds(120));
    EXPECT_GE(Clock::now() - start, milliseconds(120));
    feeder.join();
    EXPECT_EQ(values(result), (std::vector<int>{7}));
}

TEST(MrvStore, ClosedIsReportedBeforeANegativeTimeout) {
    Store store;
    // On an open store the negative timeout gives a QamException with the timeout text. An
    // IllegalStateException here would mean the store took itself to be closed, so that handler
    // fails the test.
    try {
        store.readMostRecent(milliseconds(-1));
        FAIL() << "no exception";
    } catch (const vek::qam::IllegalStateException&) {
        FAIL() << "open store reported closed";
    } catch (const vek::qam::QamException& e) {
        EXPECT_STREQ(e.what(), "negative timeout given to Mrv subscriber readMostRecent");
    }
    store.close();
    // A second close does not throw, and newData after close is still accepted.
    store.close();
    store.newData(std::make_unique<SampleImpl>(1));  // still taken
    try {
        // Once the store is closed, the closed check runs before the timeout check, so the same -1
        // now gives the closed text.
        store.readMostRecent(milliseconds(-1));
        FAIL() << "no exception";
    } catch (const vek::qam::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "YrkMrvSubscriber already closed");
    }
}

TEST(MrvStore, ReturnedValuesOutliveReplacementAndTheStore) {
    auto store = std::make_unique<Store>();
    store->newData(std::make_unique<SampleImpl>(1));
    auto first = store->readMostRecent(milliseconds(0));
    // The returned pointer is shared with the store: setting 5 through it shows up in the next
    // read. It also stays valid after value 2 replaces it and after the store is destroyed.
    first[0]->setValue(5);
    EXPECT_EQ(store->readMostRecent(milliseconds(0))[0]->getValue(), 5);
    store->newData(std::make_unique<SampleImpl>(2));
    store.reset();
    EXPECT_EQ(first[0]->getValue(), 5);
}

}  // namespace
}  // namespace queue_test
