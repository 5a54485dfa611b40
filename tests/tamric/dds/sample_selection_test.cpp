// The rules by which the DDS subscriber judges a sample from its sample info
// (one table for every path: listeners, poll, readDataEvents), and the
// conversions of counts and times it hands to Fast DDS, which saturate.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>

#include "qam/QamException.h"
#include "qam/ps/internal/DdsSampleSelection.h"
#include "qam/ps/internal/DeadlineAfter.h"

namespace {

namespace dds = eprosima::fastdds::dds;
using namespace vek::qam::ps;
using namespace vek::qam::ps::internal;
using namespace std::chrono_literals;

// Builds a SampleInfo with the given instance and view states and valid data; every other field
// keeps its default.
dds::SampleInfo info(dds::InstanceStateKind instance, dds::ViewStateKind view) {
    dds::SampleInfo i;
    i.instance_state = instance;
    i.view_state = view;
    i.valid_data = true;
    return i;
}

// The filter rules do not depend on the data type.
DataEventFilter<int> filter(InstanceState state, std::set<InstanceEvent> events = {}, bool instance = false) {
    // Starts from a default filter, which selects every sample in the first case below. The named
    // instance is set only when `instance` is true.
    DataEventFilter<int> f;
    f.setInstanceState(state);
    f.setInstanceEvents(events);
    if (instance)
        f.setInstance(std::make_shared<int>(0));
    return f;
}

// Each case gives the expected verdict. For the state: ANY takes every state, and NOT_ALIVE takes
// a disposed sample but not one without writers. For events: FIRST_SAMPLE needs a new view, and
// NEXT_SAMPLE a seen one. A filter naming an instance rejects a sample whose info carries the
// default handle.
TEST(SampleSelection, AFilterSelectsWhenInstanceStateAndEventsAllDo) {
    const auto alive = dds::ALIVE_INSTANCE_STATE;
    const auto disposed = dds::NOT_ALIVE_DISPOSED_INSTANCE_STATE;
    const auto noWriters = dds::NOT_ALIVE_NO_WRITERS_INSTANCE_STATE;
    const auto fresh = dds::NEW_VIEW_STATE;
    const auto seen = dds::NOT_NEW_VIEW_STATE;
    using S = InstanceState;
    using E = InstanceEvent;
    struct Case {
        const char* name;
        DataEventFilter<int> filter;
        dds::SampleInfo sample;
        bool selected;
    };
    const Case cases[] = {
        {"default filter", DataEventFilter<int>(), info(alive, seen), true},
        {"any state, no writers", filter(S::ANY), info(noWriters, seen), true},
        {"alive", filter(S::ALIVE), info(alive, fresh), true},
        {"alive, disposed sample", filter(S::ALIVE), info(disposed, fresh), false},
        {"not alive, disposed sample", filter(S::NOT_ALIVE), info(disposed, seen), true},
        {"not alive, no writers", filter(S::NOT_ALIVE), info(noWriters, seen), false},
        {"first sample", filter(S::ANY, {E::FIRST_SAMPLE}), info(alive, fresh), true},
        {"first sample, seen view", filter(S::ANY, {E::FIRST_SAMPLE}), info(alive, seen), false},
        {"further sample", filter(S::ANY, {E::NEXT_SAMPLE}), info(alive, seen), true},
        {"instance gone alone", filter(S::ANY, {E::INSTANCE_GONE}), info(disposed, seen), false},
        // All three parts must select: the state alone is not enough.
        {"alive but not its event", filter(S::ALIVE, {E::NEXT_SAMPLE}), info(alive, fresh), false},
        {"a named instance", filter(S::ANY, {}, true), info(alive, seen), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(matchFilter(c.sample, c.filter), c.selected) << c.name;
}

// An alive sample gives FIRST_SAMPLE when its view is new and NEXT_SAMPLE when it has been seen.
// Both not-alive states give NOT_ALIVE and INSTANCE_GONE, whatever the view.
TEST(SampleSelection, EventsReportTheSamplesOwnStateAndEvent) {
    struct Case {
        dds::InstanceStateKind instance;
        dds::ViewStateKind view;
        InstanceState state;
        InstanceEvent event;
    };
    const Case cases[] = {
        {dds::ALIVE_INSTANCE_STATE, dds::NEW_VIEW_STATE, InstanceState::ALIVE, InstanceEvent::FIRST_SAMPLE},
        {dds::ALIVE_INSTANCE_STATE, dds::NOT_NEW_VIEW_STATE, InstanceState::ALIVE, InstanceEvent::NEXT_SAMPLE},
        {dds::NOT_ALIVE_DISPOSED_INSTANCE_STATE, dds::NEW_VIEW_STATE, InstanceState::NOT_ALIVE,
         InstanceEvent::INSTANCE_GONE},
        {dds::NOT_ALIVE_NO_WRITERS_INSTANCE_STATE, dds::NOT_NEW_VIEW_STATE, InstanceState::NOT_ALIVE,
         InstanceEvent::INSTANCE_GONE},
    };
    for (const Case& c : cases) {
        const auto sample = info(c.instance, c.view);
        EXPECT_EQ(sampleInstanceState(sample), c.state) << c.instance << "/" << c.view;
        EXPECT_EQ(deduceInstanceEvent(sample), c.event) << c.instance << "/" << c.view;
    }
    try {
        // A view state of 0 is neither new nor not new, so no event can be deduced and the call
        // must throw.
        deduceInstanceEvent(info(dds::ALIVE_INSTANCE_STATE, static_cast<dds::ViewStateKind>(0)));
        FAIL();
    } catch (const vek::qam::QamException& e) {
        EXPECT_STREQ(e.what(), "Qam InstanceEvent can not be deduced from sampleInfo");
    }
}

TEST(SampleSelection, SourceTimeIsSecondsAndNanoseconds) {
    dds::SampleInfo sample;
    sample.source_timestamp.seconds(12);
    sample.source_timestamp.nanosec(500000000u);
    // 12 s plus 500000000 ns gives 12.5 s.
    EXPECT_DOUBLE_EQ(sourceTimestampSeconds(sample), 12.5);
}

TEST(SampleSelection, CountsAndTimesSaturateInsteadOfWrapping) {
    constexpr auto int32Max = std::numeric_limits<std::int32_t>::max();
    // A count of 0 becomes -1.
    EXPECT_EQ(maxSamples(0), -1);
    EXPECT_EQ(maxSamples(7), 7);
    // Counts above the int32 range clamp to its largest value.
    EXPECT_EQ(maxSamples(std::size_t{1} << 32), int32Max);  // would wrap to 0
    EXPECT_EQ(maxSamples(std::numeric_limits<std::size_t>::max()), int32Max);

    // 4250 ms splits into 4 s and 250000000 ns.
    const dds::Duration_t d = durationFromMillis(4250);
    EXPECT_EQ(d.seconds, 4);
    EXPECT_EQ(d.nanosec, 250000000u);
    EXPECT_EQ(durationFromMillis(std::numeric_limits<std::int64_t>::max()).seconds, int32Max);

    const auto now = std::chrono::system_clock::now();
    // Adding the largest millisecond count saturates at the latest time point instead of
    // overflowing.
    EXPECT_EQ(deadlineAfter(now, std::chrono::milliseconds::max()), std::chrono::system_clock::time_point::max());
    EXPECT_EQ(deadlineAfter(now, 1500ms), now + 1500ms);
    const dds::Duration_t left = durationUntil(now + 1500ms, now);
    EXPECT_EQ(left.seconds, 1);
    EXPECT_EQ(left.nanosec, 500000000u);
    // A deadline already passed leaves 0 s to wait, never a negative duration.
    EXPECT_EQ(durationUntil(now, now + 1s).seconds, 0);
}

}  // namespace
