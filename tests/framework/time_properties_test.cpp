/*
 * Checks the utility helpers by fixed cases. Covers the conversion from seconds to milliseconds,
 * saturating add and subtract, fresh UUIDs, the parsing of long, bool and string properties with
 * defaults, and picking a reply time out of a QoS list.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "qam/QamException.h"
#include "qam/util/Properties.h"
#include "qam/util/Time.h"
#include "qam/util/Uuid.h"

namespace {

using namespace vek::qam;
// The saturation limits that the conversion and arithmetic cases expect.
constexpr long kMax = std::numeric_limits<long>::max();
constexpr long kMin = std::numeric_limits<long>::min();

TEST(Time, TimestampFromDoubleSaturates) {
    const double inf = std::numeric_limits<double>::infinity();
    // NaN gives 0 and infinities clamp; 9.3e15 s is 9.3e18 ms, past a 64-bit long's maximum of
    // about 9.22e18, so it gives kMax.
    const struct {
        double seconds;
        long millis;
    } cases[] = {
        {0.0, 0},
        {1.5, 1500},
        {-2.25, -2250},
        {1.7e9, 1700000000000L},
        {std::nan(""), 0},
        {inf, kMax},
        {-inf, kMin},
        {1e300, kMax},
        {-1e300, kMin},
        {9.3e15, kMax},
    };
    for (const auto& c : cases)
        EXPECT_EQ(util::timestampFromDouble(c.seconds), c.millis) << c.seconds;
}

TEST(Time, RoundTripAndClock) {
    EXPECT_DOUBLE_EQ(util::timestampToDouble(1500), 1.5);
    const long now = util::currentTimeMillis();
    EXPECT_GT(now, 1600000000000L);
    // The current time in milliseconds is expected to come back unchanged after a trip through
    // double seconds.
    EXPECT_EQ(util::timestampFromDouble(util::timestampToDouble(now)), now);
}

TEST(Time, SaturatingArithmetic) {
    // Each overflowing case stays at the limit instead of wrapping, in both directions.
    EXPECT_EQ(util::saturatingAdd(kMax, 1), kMax);
    EXPECT_EQ(util::saturatingAdd(kMin, -1), kMin);
    EXPECT_EQ(util::saturatingSub(kMin, 1), kMin);
    EXPECT_EQ(util::saturatingSub(kMax, -1), kMax);
    EXPECT_EQ(util::saturatingSub(10, 3), 7);
    EXPECT_EQ(util::saturatingAdd(10, 3), 13);
}

TEST(Uuid, Unique) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i)
        EXPECT_TRUE(seen.insert(util::newUUID()).second);
    // 36 characters is the hyphenated 8-4-4-4-12 UUID text form.
    EXPECT_EQ(seen.begin()->size(), 36u);
}

TEST(Properties, LongAndBool) {
    // "4x" and "" must throw rather than parse partly or give 0; "TRUE" is true, "0" is false, and
    // "maybe" must throw.
    Qam::Properties p{{"n", "42"}, {"neg", "-7"}, {"bad", "4x"}, {"empty", ""}, {"t", "TRUE"}, {"f", "0"},
                      {"b", "maybe"}};
    EXPECT_EQ(util::getLongProperty(p, "n", 1), 42);
    EXPECT_EQ(util::getLongProperty(p, "neg", 1), -7);
    EXPECT_EQ(util::getLongProperty(p, "absent", 5), 5);
    EXPECT_THROW(util::getLongProperty(p, "bad", 0), QamException);
    EXPECT_THROW(util::getLongProperty(p, "empty", 0), QamException);
    EXPECT_TRUE(util::getQamBoolProperty(p, "t", false));
    EXPECT_FALSE(util::getQamBoolProperty(p, "f", true));
    EXPECT_TRUE(util::getQamBoolProperty(p, "absent", true));
    EXPECT_THROW(util::getQamBoolProperty(p, "b", false), QamException);
    EXPECT_EQ(util::getQamProperty(p, "n", "x"), "42");
    EXPECT_EQ(util::getQamProperty(p, "absent", "x"), "x");
}

TEST(Properties, ReplyTimeQoS) {
    // With no QoS the result is 2147483647, the largest 32-bit int.
    EXPECT_EQ(util::getReplyTimeQoS({}), 2147483647L);
    // A plain QoS ahead of the ReplyTime entry does not stop its 250 ms being found.
    std::vector<std::shared_ptr<rr::qos::QoS>> qos{std::make_shared<rr::qos::QoS>(),
                                                   std::make_shared<rr::qos::ReplyTime>(std::chrono::milliseconds(250))};
    EXPECT_EQ(util::getReplyTimeQoS(qos), 250);
}

}  // namespace
