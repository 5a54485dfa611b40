// Every vorel data type travels from a publisher to a queued and a
// most-recent-value subscriber over TCP with its values and source time intact.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VorelTestTypes.h"
#include "YrkTestSupport.h"
#include "qam/ZocFactory.h"
#include "qam/ps/DataEventFilter.h"
#include "qam/ps/MrvSubscriber.h"
#include "qam/ps/Publisher.h"
#include "qam/ps/Subscriber.h"
#include "qam/util/Time.h"

using namespace std::chrono_literals;
using vek::qam::ZocFactory;
using vek::qam::ps::DataEvent;
using vek::qam::ps::DataEventFilter;

namespace {

// Sends two samples of T, the first with an explicit source time and the second with the
// publisher's own clock. Both must reach the queued subscriber in order, and the most-recent-value
// subscriber must hold only the second.
template <class T>
void roundTrip(const std::string& typeName) {
    const std::string uri = yrktest::uriOf(yrktest::freePort(), "roundtrip/" + typeName);
    ZocFactory factory;
    auto subscriber = factory.getSubscriber<T>(uri, {}, {});
    auto mrv = factory.getMrvSubscriber<T>(uri, {}, {});
    auto publisher = factory.getPublisher<T>(uri, {}, yrktest::publisherProperties());

    auto first = publisher->createDataEntity();
    yrktest::fill(*first, 1);
    auto second = publisher->createDataEntity();
    yrktest::fill(*second, 2);
    // before and after bracket the time the publisher stamps on the second sample. after adds 1
    // ms, so a stamp taken in the millisecond of the last reading still fits.
    const double before = vek::qam::util::timestampToDouble(vek::qam::util::currentTimeMillis());
    publisher->publish(1700000000.125, *first, 1000ms);
    publisher->publish(*second, 1000ms);
    const double after = vek::qam::util::timestampToDouble(vek::qam::util::currentTimeMillis() + 1);

    std::vector<std::shared_ptr<DataEvent<T>>> events;
    // Waits up to 5 s for both events; the size check below catches any that are missing.
    subscriber->readDataEvents(DataEventFilter<T>(), events, 2, 5000ms);
    ASSERT_EQ(events.size(), 2u);
    std::string diff;
    EXPECT_TRUE(yrktest::sameMessage(typeName, yrktest::bytesOf(*events[0]->getData()), yrktest::bytesOf(*first), &diff))
        << diff;
    EXPECT_TRUE(
        yrktest::sameMessage(typeName, yrktest::bytesOf(*events[1]->getData()), yrktest::bytesOf(*second), &diff))
        << diff;
    EXPECT_EQ(events[0]->getSourceTimestamp(), 1700000000.125);
    // Allows 1 ms below before, so a before of 1700.0005 accepts a stamp of 1699.9995.
    EXPECT_GE(events[1]->getSourceTimestamp(), before - 0.001);
    EXPECT_LE(events[1]->getSourceTimestamp(), after);

    // The most-recent-value subscriber ends with the second value alone.
    std::vector<std::shared_ptr<T>> latest;
    EXPECT_TRUE(yrktest::eventually([&] {
        latest = mrv->readMostRecent(0ms);
        return latest.size() == 1 && yrktest::sameMessage(typeName, yrktest::bytesOf(*latest[0]),
                                                          yrktest::bytesOf(*second), &diff);
    })) << diff;
    EXPECT_EQ(latest.size(), 1u);
}

struct TypeCase {
    std::string name;
    std::function<void(const std::string&)> run;
};

std::vector<TypeCase> allTypes() {
    std::vector<TypeCase> cases;
// Each VOREL_DATA_TYPES entry adds one case: the type's name and roundTrip instantiated for it.
// Fields and Hash are not used here.
#define VOREL_ROUND_TRIP_CASE(Type, Fields, Hash) cases.push_back({#Type, roundTrip<vorel::Type>});
    VOREL_DATA_TYPES(VOREL_ROUND_TRIP_CASE)
#undef VOREL_ROUND_TRIP_CASE
    return cases;
}

class RoundTrip : public ::testing::TestWithParam<TypeCase> {};

TEST_P(RoundTrip, PublishedValuesArriveUnchanged) {
    GetParam().run(GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(AllVorelTypes, RoundTrip, ::testing::ValuesIn(allTypes()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
