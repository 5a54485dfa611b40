// Choice of the call timeout and the expiry test, including absurd values.
#include <chrono>
#include <limits>

#include <gtest/gtest.h>

#include "qam/QamException.h"
#include "qam/rr/detail/ClientAsyncImpl.h"

namespace {

using namespace vek::qam;
using rr::detail::callTimedOut;
using rr::detail::callTimeoutMillis;

// One row of the timeout table. A replyTimeMs at or below kNone means no ReplyTime QoS, and a null
// property means no callTimeoutSec entry.
struct TimeoutCase {
    const char* name;
    long replyTimeMs;  // < -1000000: no reply-time entry
    const char* property;
    std::int64_t expected;
};

// The rows show the order of precedence. A ReplyTime QoS is used as it is, even 0. Otherwise a
// positive callTimeoutSec is scaled to milliseconds (3 gives 3000) and saturates at the int64
// maximum. A zero, negative or absent property gives 2147483647.
TEST(CallTimeout, ReplyTimeWinsThenPositivePropertyElseNone) {
    constexpr long kNone = -2000000;
    const TimeoutCase cases[] = {
        {"nothing", kNone, nullptr, 2147483647},
        {"property 3 s", kNone, "3", 3000},
        {"property 0", kNone, "0", 2147483647},
        {"negative property", kNone, "-5", 2147483647},
        {"reply time wins", 500, "3", 500},
        {"reply time 0 is a timeout", 0, nullptr, 0},
        {"huge property saturates", kNone, "9223372036854775807", std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& c : cases) {
        std::vector<std::shared_ptr<rr::qos::QoS>> qos;
        // kNone itself fails this test, so only rows with a real reply time add the QoS.
        if (c.replyTimeMs > kNone)
            qos.push_back(std::make_shared<rr::qos::ReplyTime>(std::chrono::milliseconds(c.replyTimeMs)));
        Qam::Properties properties;
        if (c.property)
            properties["yrk.rr.callTimeoutSec"] = c.property;
        EXPECT_EQ(callTimeoutMillis(qos, properties), c.expected) << c.name;
    }
}

// The property is parsed even when a ReplyTime would take precedence, so an unreadable value
// throws anyway.
TEST(CallTimeout, UnreadablePropertyFailsEvenWithAReplyTime) {
    std::vector<std::shared_ptr<rr::qos::QoS>> qos{std::make_shared<rr::qos::ReplyTime>(std::chrono::milliseconds(5))};
    EXPECT_THROW(callTimeoutMillis(qos, {{"yrk.rr.callTimeoutSec", "soon"}}), QamException);
}

// Exactly the timeout after sending has not expired, and one nanosecond more has. Timeouts of -1
// and 0 expire at once. The int64 maximum does not expire within a year, and the int64 minimum has
// already expired, so neither extreme may overflow in the comparison.
TEST(CallTimeout, ExpiresOnlyStrictlyAfterTheTimeoutAndNeverOverflows) {
    using namespace std::chrono;
    auto sent = steady_clock::now();
    EXPECT_FALSE(callTimedOut(sent, sent + milliseconds(100), 100));
    EXPECT_TRUE(callTimedOut(sent, sent + milliseconds(100) + nanoseconds(1), 100));
    EXPECT_TRUE(callTimedOut(sent, sent, -1));
    EXPECT_TRUE(callTimedOut(sent, sent + nanoseconds(1), 0));
    EXPECT_FALSE(callTimedOut(sent, sent + hours(24 * 365), std::numeric_limits<std::int64_t>::max()));
    EXPECT_TRUE(callTimedOut(sent, sent + hours(1), std::numeric_limits<std::int64_t>::min()));
}

}  // namespace
