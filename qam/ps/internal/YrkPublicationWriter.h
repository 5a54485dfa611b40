#pragma once
// Hands one three-frame YRK publication (topic-id frame, header, data) to a
// socket without ever blocking on it, retrying with a doubling back-off until
// a deadline.
//
// A frame the socket refuses, with an error or because it would block, fails
// the attempt: a publication is reported as sent only when all three frames
// were taken. When the socket refused a frame after it had taken the first one,
// the next attempt finishes that message with its missing frames instead of
// starting a new one inside it; a message left unfinished at the deadline is
// closed with empty frames (so that it has more than three frames and every
// reader drops it) before anything else is sent on the socket.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <string>
#include <thread>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <zmq.hpp>

#include "qam/QamException.h"
#include "qam/ps/internal/DeadlineAfter.h"
#include "qam/util/Uninterrupted.h"
#include "qam/util/YrkFrames.h"

namespace vek::qam::ps::internal {

// The wall clock and a real sleep.
struct SystemClockAndSleep {
    using time_point = std::chrono::system_clock::time_point;
    time_point now() const { return std::chrono::system_clock::now(); }
    void sleepFor(std::chrono::milliseconds d) const { std::this_thread::sleep_for(d); }
};

template <class Socket, class Clock = SystemClockAndSleep>
class YrkPublicationWriter {
public:
    using time_point = typename Clock::time_point;

    YrkPublicationWriter(Socket& socket, const std::string& topicIdFrame, log4cplus::Logger& logger,
                         Clock clock = Clock{})
        : socket_(socket), topicIdFrame_(topicIdFrame), logger_(logger), clock_(clock) {}

    // Sends [topicIdFrame, headerBytes, data]; serialize(zmq::message_t&)
    // fills a new data frame for every attempt and answers false when it
    // cannot. Returns once all three frames were taken; throws
    // TimeoutException "timeout" when the deadline passed first, and
    // QamException when the data cannot be serialised; what serialize throws
    // passes through. `now` is the reading
    // of the clock from which deadline was computed.
    template <class Serialize>
    void send(const std::string& headerBytes, Serialize&& serialize, time_point now, time_point deadline) {
        sendWithin(headerBytes, serialize, [&] { return std::make_pair(now, deadline); });
    }

    // As above, with the deadline timeout after start or, when start is
    // empty, after the clock's reading at the first refusal: a publication
    // taken at once, the usual case, costs no reading of the clock.
    template <class Serialize>
    void send(const std::string& headerBytes, Serialize&& serialize, std::optional<time_point> start,
              std::chrono::milliseconds timeout) {
        sendWithin(headerBytes, serialize, [&] {
            const time_point now = start ? *start : clock_.now();
            return std::make_pair(now, deadlineAfter(now, timeout));
        });
    }

    // Frames of an unfinished message still on the socket (0 when none).
    int unfinishedFrames() const { return unfinished_; }

private:
    // window() gives the clock's reading and the deadline; it is asked once,
    // at the first refusal.
    template <class Serialize, class Window>
    void sendWithin(const std::string& headerBytes, Serialize& serialize, Window&& window) {
        std::int64_t backOff = 1;
        // Frames of this publication that the socket has taken.
        int taken = 0;
        std::optional<std::pair<time_point, time_point>> span;
        for (;;) {
            zmq::message_t dataFrame;
            bool serialised = false;
            try {
                serialised = serialize(dataFrame);
            } catch (...) {
                // A retry may fail after part of the message was taken: close
                // it, or the next publication would go out inside it.
                abandon(taken);
                throw;
            }
            if (!serialised) {
                const std::string message = "Yrk data entity failed to serialize";
                LOG4CPLUS_ERROR(logger_, message);
                abandon(taken);
                throw QamException(message);
            }
            if (attempt(taken, headerBytes, dataFrame))
                return;
            if (!span)
                span = window();
            auto& [now, deadline] = *span;
            const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            if (remaining <= 0) {
                abandon(taken);
                throw TimeoutException("timeout");
            }
            clock_.sleepFor(std::chrono::milliseconds(std::min(backOff, static_cast<std::int64_t>(remaining))));
            if (backOff < std::numeric_limits<std::int64_t>::max() / 2)
                backOff *= 2;
            now = clock_.now();
            if (now > deadline) {
                abandon(taken);
                throw TimeoutException("timeout");
            }
        }
    }

    struct Refusal {
        int code;
        std::string text;
    };

    // Hands one frame to the socket; the refusal, if any.
    template <class Frame>
    bool trySend(Frame&& frame, zmq::send_flags flags, Refusal& refusal) {
        try {
            if (util::sendUninterrupted(socket_, frame, flags))
                return true;
            refusal = {EAGAIN, zmq_strerror(EAGAIN)};
        } catch (const zmq::error_t& e) {
            refusal = {e.num(), e.what()};
        }
        return false;
    }

    void logRefusal(const char* what, const Refusal& r) {
        LOG4CPLUS_ERROR(logger_, what << "code:" << r.code << " msg:" << r.text);
    }

    bool attempt(int& taken, const std::string& headerBytes, zmq::message_t& dataFrame) {
        Refusal refusal;
        if (unfinished_ > 0 && !closeUnfinished())
            return false;
        // Asked once per attempt: the logger walks its ancestors for every question.
        const bool tracing = logger_.isEnabledFor(log4cplus::TRACE_LOG_LEVEL);
        if (taken == 0) {
            if (tracing)
                LOG4CPLUS_TRACE(logger_, "Publisher's dealer socket sending topicIdFrame:" << util::hexStr(topicIdFrame_));
            if (!trySend(zmq::const_buffer(topicIdFrame_.data(), topicIdFrame_.size()),
                         zmq::send_flags::sndmore | zmq::send_flags::dontwait, refusal)) {
                logRefusal("Sending first fragment (topicIdFrame) failed: ", refusal);
                return false;
            }
            taken = 1;
        }
        if (taken == 1) {
            if (tracing)
                LOG4CPLUS_TRACE(logger_, "Publisher's dealer socket sending yrkHeaderFrameMsg:" << util::hexStr(headerBytes));
            if (!trySend(zmq::const_buffer(headerBytes.data(), headerBytes.size()),
                         zmq::send_flags::sndmore | zmq::send_flags::dontwait, refusal)) {
                logRefusal("Sending yrkHeaderFrame and yrkDataEntity failed: ", refusal);
                return false;
            }
            taken = 2;
        }
        if (tracing)
            LOG4CPLUS_TRACE(logger_, "Publisher's dealer socket sending yrkDataEntityMsg:"
                                     << util::hexStr(std::string(static_cast<const char*>(dataFrame.data()),
                                                                 dataFrame.size())));
        if (!trySend(dataFrame, zmq::send_flags::dontwait, refusal)) {
            logRefusal("Sending yrkHeaderFrame and yrkDataEntity failed: ", refusal);
            return false;
        }
        taken = 3;
        return true;
    }

    // The publication stops here with `taken` of its frames on the socket.
    void abandon(int taken) {
        if (taken > 0 && taken < 3) {
            unfinished_ = taken;
            closeUnfinished();
        }
    }

    // Ends the unfinished message with empty frames up to four frames in all.
    bool closeUnfinished() {
        Refusal refusal;
        while (unfinished_ > 0) {
            const bool last = unfinished_ == 3;
            const auto flags = last ? zmq::send_flags::dontwait : zmq::send_flags::sndmore | zmq::send_flags::dontwait;
            if (!trySend(zmq::const_buffer(nullptr, 0), flags, refusal)) {
                logRefusal("Closing an unfinished publication failed: ", refusal);
                return false;
            }
            unfinished_ = last ? 0 : unfinished_ + 1;
        }
        return true;
    }

    Socket& socket_;
    const std::string& topicIdFrame_;
    log4cplus::Logger& logger_;
    Clock clock_;
    int unfinished_ = 0;
};

}  // namespace vek::qam::ps::internal
