#pragma once
// Helpers of the YRK core tests: free ports and an events handler that
// records what the core tells it and reads what the core hands it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zmq.hpp>

#include "qam/testing/FreePort.h"
#include "qam/EventsHandler.h"
#include "qam/util/Uninterrupted.h"
#include "qam/util/YrkFrames.h"

namespace yrktest {

using namespace std::chrono_literals;

// A TCP port of 127.0.0.1 that nobody listens on right now.
using vek::qam::testing::freePort;

inline std::string authority(int port) { return "127.0.0.1:" + std::to_string(port); }

// Whether a socket of another context could bind the port now.
inline bool canBind(int port) {
    zmq::context_t context;
    zmq::socket_t probe(context, zmq::socket_type::pub);
    probe.set(zmq::sockopt::linger, 0);
    try {
        probe.bind("tcp://" + authority(port));
        return true;
    } catch (const zmq::error_t&) {
        return false;
    }
}

// Whether the port becomes free for another socket within the wait.
inline bool becomesFree(int port, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!canBind(port)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

using Message = std::vector<std::string>;

// Receives a whole message, waiting at most timeout for its first frame.
inline bool receiveMessage(zmq::socket_t& socket, Message& out, std::chrono::milliseconds timeout = 3000ms) {
    out.clear();
    zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, timeout) == 0)
        return false;
    zmq::message_t frame;
    do {
        if (!socket.recv(frame, zmq::recv_flags::none))
            return false;
        out.push_back(frame.to_string());
    } while (frame.more());
    return true;
}

inline void sendMessage(zmq::socket_t& socket, const Message& frames) {
    for (std::size_t i = 0; i < frames.size(); ++i)
        socket.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
}

class RecordingHandler : public vek::qam::EventsHandler {
public:
    // What the handler does with a readable socket.
    // RawWholeMessage reads without util::readFrame, so the core cannot count it.
    // EveryWaitingMessage reads as a client must read its DEALER: all that
    // waits, without waiting, under the handler's socket mutex.
    enum class Reading { WholeMessage, FirstFrameOnly, Nothing, RawWholeMessage, EveryWaitingMessage };

    // A callback a test may set while the core's thread delivers events:
    // setting and taking it are under a lock of its own.
    class EventCallback {
    public:
        using Function = std::function<void(vek::qam::YrkQamEvent, std::shared_ptr<zmq::socket_t>&)>;
        EventCallback& operator=(Function function) {
            std::lock_guard lock(mutex_);
            function_ = std::move(function);
            return *this;
        }
        Function get() const {
            std::lock_guard lock(mutex_);
            return function_;
        }

    private:
        mutable std::mutex mutex_;
        Function function_;
    };

    std::atomic<Reading> reading{Reading::WholeMessage};
    bool throwOnEvents = false;
    // Runs inside events() after recording, on the core's thread.
    EventCallback onEvent;

    // Sends a request on the DEALER a client registration handed over, as a
    // client must: without waiting, under the socket mutex, and asking the
    // core through the client's hub DEALER for a read when the send took in a
    // reply's notice. False when the DEALER refused the request.
    bool sendRequest(zmq::socket_t& hubDealer, const Message& frames) {
        auto socket = registeredSocket();
        std::lock_guard lock(socketMutex_);
        bool sent = true;
        for (std::size_t i = 0; sent && i < frames.size(); ++i) {
            const auto more = i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
            sent = socket->send(zmq::buffer(frames[i]), more | zmq::send_flags::dontwait).has_value();
        }
        if (socket->get(zmq::sockopt::events) & ZMQ_POLLIN)
            sendMessage(hubDealer, {"read", ""});
        return sent;
    }

    bool events(std::shared_ptr<zmq::socket_t>& socket, vek::qam::YrkQamEvent event) override {
        Message message;
        std::vector<Message> waiting;
        if (event == vek::qam::POLLER_READABLE && socket && reading == Reading::EveryWaitingMessage) {
            std::lock_guard lock(socketMutex_);
            zmq::message_t frame;
            while (vek::qam::util::recvUninterrupted(*socket, frame, zmq::recv_flags::dontwait)) {
                waiting.emplace_back();
                waiting.back().push_back(frame.to_string());
                while (frame.more() && vek::qam::util::recvUninterrupted(*socket, frame, zmq::recv_flags::none))
                    waiting.back().push_back(frame.to_string());
            }
        } else if (event == vek::qam::POLLER_READABLE && socket) {
            zmq::message_t frame;
            if (reading == Reading::RawWholeMessage) {
                (void)vek::qam::util::recvUninterrupted(*socket, frame, zmq::recv_flags::none);
                message.push_back(frame.to_string());
            } else if (reading != Reading::Nothing) {
                message.push_back(vek::qam::util::readFrame(*socket));
            }
            if (reading == Reading::WholeMessage || reading == Reading::RawWholeMessage) {
                while (vek::qam::util::getSocketHasRcvMore(*socket)) {
                    (void)vek::qam::util::recvUninterrupted(*socket, frame, zmq::recv_flags::none);
                    message.push_back(frame.to_string());
                }
            }
        }
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
            threads_.push_back(std::this_thread::get_id());
            if (event == vek::qam::REGISTERED)
                socket_ = socket;
            if (!message.empty())
                messages_.push_back(message);
            messages_.insert(messages_.end(), waiting.begin(), waiting.end());
        }
        condition_.notify_all();
        if (auto callback = onEvent.get())
            callback(event, socket);
        if (throwOnEvents)
            throw std::runtime_error("handler failure");
        return true;
    }

    std::size_t count(vek::qam::YrkQamEvent event) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (int e : events_)
            n += e == event;
        return n;
    }
    bool waitFor(vek::qam::YrkQamEvent event, std::size_t n = 1, std::chrono::milliseconds timeout = 5000ms) {
        std::unique_lock lock(mutex_);
        return condition_.wait_for(lock, timeout, [&] {
            std::size_t seen = 0;
            for (int e : events_)
                seen += e == event;
            return seen >= n;
        });
    }
    bool waitForMessages(std::size_t n, std::chrono::milliseconds timeout = 5000ms) {
        std::unique_lock lock(mutex_);
        return condition_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
    }
    std::vector<Message> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::vector<int> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    std::shared_ptr<zmq::socket_t> registeredSocket() const {
        std::lock_guard lock(mutex_);
        return socket_;
    }

private:
    mutable std::mutex mutex_;
    std::mutex socketMutex_;  // every use of a handed client DEALER
    std::condition_variable condition_;
    std::vector<int> events_;
    std::vector<std::thread::id> threads_;
    std::vector<Message> messages_;
    std::shared_ptr<zmq::socket_t> socket_;
};

// Events of a raw socket's monitor, for watching the core's connections.
class SocketMonitor {
public:
    SocketMonitor(zmq::context_t& context, zmq::socket_t& socket, int events) : pair_(context, zmq::socket_type::pair) {
        static int n = 0;
        const std::string endpoint = "inproc://test-monitor-" + std::to_string(++n);
        zmq_socket_monitor(socket.handle(), endpoint.c_str(), events);
        pair_.connect(endpoint);
    }
    // True when event is reported within timeout.
    bool waitFor(int event, std::chrono::milliseconds timeout = 5000ms) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        Message message;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!receiveMessage(pair_, message, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     deadline - std::chrono::steady_clock::now())))
                return false;
            std::uint16_t seen = 0;
            std::memcpy(&seen, message[0].data(), sizeof seen);
            if (seen == event)
                return true;
        }
        return false;
    }

private:
    zmq::socket_t pair_;
};

}  // namespace yrktest
