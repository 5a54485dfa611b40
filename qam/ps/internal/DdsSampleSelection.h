#pragma once
// How the DDS subscriber judges one taken sample by its sample info: which
// filters select it, which instance event and instance state its data event
// reports, and its source time. Every path that turns samples into events (the
// listener dispatch, poll and readDataEvents) uses these same rules, so a
// filter means the same thing wherever it is registered or passed.
//
// A filter selects a sample when all three of its parts do:
//   instance  a filter that names an instance selects nothing: the tamric
//             types have no key, so no sample belongs to a named instance;
//   state     ANY selects every sample, ALIVE the samples of an alive
//             instance, NOT_ALIVE those of a disposed one;
//   events    an empty set selects every sample, FIRST_SAMPLE one whose view
//             state is NEW, NEXT_SAMPLE one whose view state is NOT_NEW.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>

#include <fastdds/dds/subscriber/InstanceState.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/ViewState.hpp>
#include <fastdds/dds/core/Time_t.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>

#include "qam/QamException.h"
#include "qam/ps/DataEventFilter.h"
#include "qam/ps/InstanceEvent.h"
#include "qam/ps/InstanceState.h"

namespace vek::qam::ps::internal {

namespace dds = eprosima::fastdds::dds;

// The event set of the filter, tested against the view state alone.
// INSTANCE_GONE never selects a sample by itself.
template <class T>
bool matchInstanceEventSet(const dds::SampleInfo& info, const DataEventFilter<T>& filter) {
    const std::set<InstanceEvent> events = filter.getInstanceEvents();
    if (events.empty())
        return true;
    for (InstanceEvent event : events) {
        if (event == InstanceEvent::FIRST_SAMPLE && info.view_state == dds::NEW_VIEW_STATE)
            return true;
        if (event == InstanceEvent::NEXT_SAMPLE && info.view_state == dds::NOT_NEW_VIEW_STATE)
            return true;
    }
    return false;
}

template <class T>
bool matchInstanceState(const dds::SampleInfo& info, const DataEventFilter<T>& filter) {
    switch (filter.getInstanceState()) {
        case InstanceState::ANY:
            return true;
        case InstanceState::ALIVE:
            return info.instance_state == dds::ALIVE_INSTANCE_STATE;
        case InstanceState::NOT_ALIVE:
            return info.instance_state == dds::NOT_ALIVE_DISPOSED_INSTANCE_STATE;
    }
    return false;
}

template <class T>
bool matchFilter(const dds::SampleInfo& info, const DataEventFilter<T>& filter) {
    return !filter.getInstance() && matchInstanceState(info, filter) && matchInstanceEventSet(info, filter);
}

// The instance event of a sample: the instance is gone when it is not alive,
// otherwise the view state tells a first sample from a further one.
inline InstanceEvent deduceInstanceEvent(const dds::SampleInfo& info) {
    if ((info.instance_state & dds::NOT_ALIVE_INSTANCE_STATE) != 0)
        return InstanceEvent::INSTANCE_GONE;
    if (info.view_state == dds::NEW_VIEW_STATE)
        return InstanceEvent::FIRST_SAMPLE;
    if ((info.view_state & dds::NOT_NEW_VIEW_STATE) != 0)
        return InstanceEvent::NEXT_SAMPLE;
    throw QamException("Qam InstanceEvent can not be deduced from sampleInfo");
}

// The state an event reports is the sample's own, never a filter's selector.
inline InstanceState sampleInstanceState(const dds::SampleInfo& info) {
    return info.instance_state == dds::ALIVE_INSTANCE_STATE ? InstanceState::ALIVE : InstanceState::NOT_ALIVE;
}

inline double sourceTimestampSeconds(const dds::SampleInfo& info) {
    return static_cast<double>(info.source_timestamp.seconds()) +
           static_cast<double>(info.source_timestamp.nanosec()) / 1e9;
}

// A count of samples as the 32-bit max_samples of a take: 0 means no limit,
// and counts beyond the 32-bit range saturate instead of wrapping.
inline std::int32_t maxSamples(std::size_t count) {
    if (count == 0)
        return -1;  // LENGTH_UNLIMITED
    return static_cast<std::int32_t>(std::min<std::size_t>(count, std::numeric_limits<std::int32_t>::max()));
}

// A span of milliseconds as a Fast DDS duration (d / 1000 s and the rest in
// nanoseconds).
inline dds::Duration_t durationFromMillis(std::int64_t millis) {
    constexpr std::int64_t maxSeconds = std::numeric_limits<std::int32_t>::max();
    if (millis <= 0)
        return dds::Duration_t(0, 0);
    if (millis / 1000 >= maxSeconds)
        return dds::Duration_t(static_cast<std::int32_t>(maxSeconds), 0);
    return dds::Duration_t(static_cast<std::int32_t>(millis / 1000),
                           static_cast<std::uint32_t>((millis % 1000) * 1000000));
}

// The time left until deadline as a Fast DDS duration, rounded up to whole
// nanoseconds so a wait never ends before the deadline.
inline dds::Duration_t durationUntil(std::chrono::system_clock::time_point deadline,
                                     std::chrono::system_clock::time_point now) {
    if (deadline <= now)
        return dds::Duration_t(0, 0);
    const auto left = std::chrono::ceil<std::chrono::nanoseconds>(deadline - now).count();
    constexpr std::int64_t maxSeconds = std::numeric_limits<std::int32_t>::max();
    if (left / 1000000000 >= maxSeconds)
        return dds::Duration_t(static_cast<std::int32_t>(maxSeconds), 0);
    return dds::Duration_t(static_cast<std::int32_t>(left / 1000000000), static_cast<std::uint32_t>(left % 1000000000));
}

// A reader left at Fast DDS's default accepts XCDR1 writers only and never
// matches a writer that sends XCDR2, which the tamric types are defined in as
// well; readers built in code accept both.
inline void acceptBothEncodings(dds::DataReaderQos& qos) {
    qos.representation().m_value = {dds::XCDR_DATA_REPRESENTATION, dds::XCDR2_DATA_REPRESENTATION};
}

}  // namespace vek::qam::ps::internal
