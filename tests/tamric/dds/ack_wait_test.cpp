// The acknowledgment waits of DDS releases: one wait as always unless a
// close armed a check on the releasing thread, then slices with the check in
// between; an interruption gives up the rest of that close's waits, which
// all still return, and reaches the caller only through the scope.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "qam/ps/internal/DdsAckWait.h"

namespace {

namespace dds = eprosima::fastdds::dds;
using vek::qam::ps::ddspub::CheckedAckWaits;
using namespace std::chrono_literals;

// The time of the writers' waits: it moves only when a wait runs out, by
// exactly that wait, so the slices the rule decides on do not depend on how
// long the machine takes to run them.
struct WaitClock {
    using duration = std::chrono::milliseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<WaitClock>;
    static constexpr bool is_steady = true;
    static time_point now() { return time_point(duration(elapsed)); }
    static inline std::int64_t elapsed = 0;
};

// A writer whose readers acknowledge after `acknowledgedAfter` waits that
// ran out; each wait that runs out takes its whole duration on WaitClock and
// answers as Fast DDS does (RETCODE_ERROR). `failing` answers every wait at
// once.
struct Writer {
    int acknowledgedAfter = 0;
    bool failing = false;
    std::vector<std::int64_t> waits;  // the durations asked for, in ms

    dds::ReturnCode_t wait_for_acknowledgments(const dds::Duration_t& wait) {
        waits.push_back(std::int64_t(wait.seconds) * 1000 + wait.nanosec / 1000000);
        if (failing)
            return dds::RETCODE_ERROR;
        if (int(waits.size()) > acknowledgedAfter)
            return dds::RETCODE_OK;
        WaitClock::elapsed += waits.back();
        return dds::RETCODE_ERROR;
    }
};

dds::ReturnCode_t wait(Writer& writer, std::int64_t millis) { return CheckedAckWaits::wait<WaitClock>(writer, millis); }

TEST(CheckedAckWaits, WithoutACheckOrAcknowledgedInTheFirstSliceItIsOneWait) {
    struct Case {
        const char* name;
        bool scope;
        std::function<void()> check;
    };
    int checks = 0;
    for (const auto& c : std::vector<Case>{{"no scope", false, nullptr},
                                           {"scope without check", true, nullptr},
                                           {"scope with check", true, [&] { ++checks; }}}) {
        Writer writer;
        if (c.scope) {
            const CheckedAckWaits scope(c.check);
            EXPECT_EQ(wait(writer, 30000), dds::RETCODE_OK) << c.name;
        } else {
            EXPECT_EQ(wait(writer, 30000), dds::RETCODE_OK) << c.name;
        }
        const std::int64_t expected = c.check ? 100 : 30000;
        EXPECT_EQ(writer.waits, std::vector<std::int64_t>{expected}) << c.name;
    }
    EXPECT_EQ(checks, 0);
}

TEST(CheckedAckWaits, SlicesRunTheCheckUntilAcknowledged) {
    int checks = 0;
    Writer writer;
    writer.acknowledgedAfter = 2;
    const CheckedAckWaits scope([&] { ++checks; });
    EXPECT_EQ(wait(writer, 30000), dds::RETCODE_OK);
    EXPECT_EQ(writer.waits, (std::vector<std::int64_t>{100, 100, 100}));
    EXPECT_EQ(checks, 2);
    scope.rethrowInterruption();
}

TEST(CheckedAckWaits, TheLastSliceEndsAtTheTimeoutAndTimesOut) {
    int checks = 0;
    Writer writer;
    writer.acknowledgedAfter = 1000;
    const CheckedAckWaits scope([&] { ++checks; });
    EXPECT_NE(wait(writer, 250), dds::RETCODE_OK);
    EXPECT_EQ(writer.waits, (std::vector<std::int64_t>{100, 100, 50}));
    EXPECT_EQ(checks, 2);
}

TEST(CheckedAckWaits, AnInterruptionEndsThisAndLaterWaitsOfTheScopeAndPassesOnlyThroughIt) {
    Writer first;
    first.acknowledgedAfter = 1000;
    Writer second;
    second.acknowledgedAfter = 1000;
    int checks = 0;
    {
        const CheckedAckWaits scope([&] {
            if (++checks == 2)
                throw std::runtime_error("interrupted");
        });
        EXPECT_EQ(wait(first, 30000), dds::RETCODE_TIMEOUT);
        EXPECT_EQ(wait(second, 30000), dds::RETCODE_TIMEOUT);
        EXPECT_THROW(scope.rethrowInterruption(), std::runtime_error);
    }
    EXPECT_EQ(first.waits.size(), 2u);
    EXPECT_TRUE(second.waits.empty());
    EXPECT_EQ(checks, 2);
    Writer after;
    EXPECT_EQ(wait(after, 30000), dds::RETCODE_OK);
    EXPECT_EQ(after.waits, std::vector<std::int64_t>{30000});
}

// A wait that fails without waiting is no slice that ran out: going on
// would spin until the timeout.
TEST(CheckedAckWaits, AWaitThatFailsAtOnceIsNotRetried) {
    int checks = 0;
    Writer writer;
    writer.failing = true;
    const CheckedAckWaits scope([&] { ++checks; });
    EXPECT_EQ(wait(writer, 30000), dds::RETCODE_ERROR);
    EXPECT_EQ(writer.waits.size(), 1u);
    EXPECT_EQ(checks, 0);
}

// The check belongs to the thread that closes: a release on another thread
// (the release thread, a listener) meanwhile waits all at once.
TEST(CheckedAckWaits, OnlyTheArmingThreadRunsTheCheck) {
    int checks = 0;
    const CheckedAckWaits scope([&] { ++checks; });
    Writer elsewhere;
    std::thread([&] { wait(elsewhere, 30000); }).join();
    EXPECT_EQ(elsewhere.waits, std::vector<std::int64_t>{30000});
    EXPECT_EQ(checks, 0);
}

}  // namespace
