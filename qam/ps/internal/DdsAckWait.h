#pragma once
// How the release of a DDS writer or publisher waits for acknowledgments. A
// reader that stops answering holds such a wait for all of
// "dds.wait_for_ack.timeout_ms", which may be long; a caller that offers a
// check (see qam/rr/CheckedWaits.h) must be able to break it off. Releases
// also run on the release thread and in listeners, where nobody asked for
// the check, so it is armed per thread: only while a CheckedAckWaits lives on
// the releasing thread does a wait go in slices with the check in between.
//
// The waits on the release thread go in slices too: the exit drain waits for
// that thread (DdsReleaseThread.h), so once it has begun they end within a
// slice, however long they were to wait.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <utility>

#include <fastdds/dds/core/ReturnCode.hpp>
#include <fastdds/dds/core/Time_t.hpp>

#include "qam/ps/internal/DdsReleaseThread.h"
#include "qam/ps/internal/DeadlineAfter.h"
#include "qam/rr/CheckedWaits.h"

namespace vek::qam::ps::ddspub {

namespace dds = eprosima::fastdds::dds;

// A positive acknowledgment wait in milliseconds as a DDS duration. A wait
// whose seconds do not fit the duration's 32 bits saturates to the longest
// one instead of wrapping into a short or negative wait.
inline dds::Duration_t ackWait(std::int64_t millis) {
    if (millis / 1000 > std::numeric_limits<std::int32_t>::max())
        return dds::Duration_t(std::numeric_limits<std::int32_t>::max(), 999999999u);
    return dds::Duration_t(static_cast<std::int32_t>(millis / 1000),
                           static_cast<std::uint32_t>(millis % 1000) * 1000000u);
}

// While it lives, the acknowledgment waits of the releases on its thread run
// check between slices of at most rr::checkedWaitSlice. What check throws
// ends that wait as its timeout would and gives up every later wait of the
// scope at once, so the releases still delete everything; the caller
// rethrows it once they are done. An empty check arms nothing.
class CheckedAckWaits {
public:
    explicit CheckedAckWaits(std::function<void()> check) : check(std::move(check)), outer(current()) {
        if (this->check)
            current() = this;
    }
    ~CheckedAckWaits() { current() = outer; }
    CheckedAckWaits(const CheckedAckWaits&) = delete;
    CheckedAckWaits& operator=(const CheckedAckWaits&) = delete;

    void rethrowInterruption() const {
        if (interruption)
            std::rethrow_exception(interruption);
    }

    // The release's wait: one wait_for_acknowledgments, unless a scope is
    // armed on this thread or it is a thread the exit drain waits for. Clock
    // is the one the entity's waits run on.
    template <class Clock = std::chrono::steady_clock, class Entity>
    static dds::ReturnCode_t wait(Entity& entity, std::int64_t millis) {
        if (CheckedAckWaits* scope = current())
            return scope->sliced<Clock>(entity, millis);
        if (!internal::DdsWorkers::onPoolThread())
            return entity.wait_for_acknowledgments(ackWait(millis));
        // Every release left once the drain began costs no slice of its own.
        if (internal::DdsWorkers::draining())
            return dds::RETCODE_TIMEOUT;
        struct DrainBegun {};
        CheckedAckWaits drain([] {
            if (internal::DdsWorkers::draining())
                throw DrainBegun();
        });
        return drain.sliced<Clock>(entity, millis);
    }

private:
    template <class Clock, class Entity>
    dds::ReturnCode_t sliced(Entity& entity, std::int64_t millis) {
        if (interruption)
            return dds::RETCODE_TIMEOUT;
        const auto end = internal::deadlineAfter(Clock::now(), std::chrono::milliseconds(millis));
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            const bool last = left <= rr::checkedWaitSlice;
            const auto started = Clock::now();
            const auto rc = entity.wait_for_acknowledgments(
                ackWait(std::max<std::int64_t>(0, last ? left.count() : rr::checkedWaitSlice.count())));
            if (rc == dds::RETCODE_OK || last)
                return rc;
            // Fast DDS reports a wait that ran out as RETCODE_ERROR too; one
            // that failed at once is a failure, and must not spin.
            if (Clock::now() - started < rr::checkedWaitSlice / 2)
                return rc;
            try {
                check();
            } catch (...) {
                interruption = std::current_exception();
                return dds::RETCODE_TIMEOUT;
            }
        }
    }

    static CheckedAckWaits*& current() {
        static thread_local CheckedAckWaits* armed = nullptr;
        return armed;
    }

    const std::function<void()> check;
    CheckedAckWaits* const outer;
    std::exception_ptr interruption;
};

}  // namespace vek::qam::ps::ddspub
