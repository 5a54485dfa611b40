// The most-recent-value DDS subscriber: it returns the newest sample its
// reader keeps, again and again until a newer one comes, after waiting the
// whole time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "SubscriberTestSupport.h"
#include "qam/QamException.h"
#include "qam/testing/LogCapture.h"

namespace {

using namespace tamric_dds_sub_test;
using vek::qam::IllegalStateException;
using vek::qam::QamException;

// Typed fixture run once for each kind in AllKinds, each with its own subscriber and writer of
// that kind's DDS sample type.
template <class K>
class EveryMrvType : public DdsTest {};
TYPED_TEST_SUITE(EveryMrvType, AllKinds);

TYPED_TEST(EveryMrvType, ReturnsTheNewestSampleUntilANewerOneComes) {
    using Sample = typename TypeParam::DdsSample;
    auto mrv = this->template mrvSubscriber<TypeParam>();
    // No writer exists yet, so the reader holds nothing and a zero time-out read comes back empty
    // at once.
    EXPECT_TRUE(mrv->readMostRecent(0ms).empty());
    auto writer = this->template writer<TypeParam>();
    // Writing is repeated until a read sees a sample, because a sample written before the writer
    // matches the reader may never arrive.
    ASSERT_TRUE(eventually([&] {
        writer->write(seeded<Sample>(1));
        return !mrv->readMostRecent(0ms).empty();
    }));
    writer->write(seeded<Sample>(2));
    writer->write(seeded<Sample>(3));
    // After samples 2 and 3 are written, the read must settle on exactly one value, equal to
    // sample 3: the newest kept sample.
    ASSERT_TRUE(eventually([&] {
        auto values = mrv->readMostRecent(0ms);
        return values.size() == 1 && sameFields(*values[0], seeded<Sample>(3));
    }));
    // Gives late deliveries time to land, so the two reads below see a settled reader.
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 2; ++i) {  // read, not taken: the same value twice
        auto values = mrv->readMostRecent(0ms);
        ASSERT_EQ(values.size(), 1u);
        expectFields(*values[0], seeded<Sample>(3));
    }
}

class Mrv : public DdsTest {
protected:
    std::unique_ptr<vek::qam::ps::MrvSubscriber<tamric::AltMeasurements>> mrv =
        mrvSubscriber<AltMeasurementsKind>();
};

// With nothing published, a 300 ms read returns empty only after the full 300 ms, not early.
TEST_F(Mrv, APositiveTimeoutIsWaitedInFull) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(mrv->readMostRecent(300ms).empty());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(Mrv, RefusesANegativeTimeoutAndWorksNoMoreOnceClosed) {
    // The IllegalStateException clause comes first, so a closed-state error fails the test instead
    // of reaching the time-out message check.
    try {
        mrv->readMostRecent(-1ms);
        FAIL();
    } catch (const IllegalStateException&) {
        FAIL();
    } catch (const QamException& e) {
        EXPECT_EQ(std::string(e.what()), "Negative timeout given to Mrv subscriber readMostRecent. Uri:" + uri().string());
    }
    mrv->close();
    // Once closed, even a negative time-out reports the closed subscriber, so the closed check
    // comes before the time-out check.
    try {
        mrv->readMostRecent(-1ms);
        FAIL();
    } catch (const IllegalStateException& e) {
        EXPECT_EQ(std::string(e.what()), "Entity closed Uri: " + uri().string());
    }
    // A second close does not throw; it only logs that the subscriber is already closed.
    vek::qam::testing::LogCapture logs;
    mrv->close();
    EXPECT_TRUE(logs.contains("zoc.qam.dds.subscriber", "MrvSubscriber already closed"));
}

}  // namespace
