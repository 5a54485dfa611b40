#pragma once
// The way from a pending reply to the YRK server's socket.
//
// A dispatcher attaches its reply continuations with this object as executor.
// Jobs go to the server's pollable_thread_pool, so replies are sent on the
// server's owner thread. The server is held weakly: a job launched from another
// thread after the server is gone, or closed, is dropped instead of touching a
// destroyed or closed pool, and a continuation that runs while the server is
// being torn down sends nothing. A server not owned by a shared pointer is
// used as is; its owner keeps it alive.
#include <atomic>
#include <memory>
#include <thread>

#include <boost/thread/executors/work.hpp>
#include <boost/thread/sync_queue.hpp>

#include "qam/rr/YrkServer.h"

namespace vek::qam::rr::detail {

class YrkReplyRoute {
public:
    explicit YrkReplyRoute(YrkServer* server)
        : server_(server), weak_(server ? server->weak_from_this() : std::weak_ptr<YrkServer>()),
          shared_(!weak_.expired()) {}
    YrkReplyRoute(const YrkReplyRoute&) = delete;
    YrkReplyRoute& operator=(const YrkReplyRoute&) = delete;

    // The thread the server hands requests on (its owner thread).
    void setServerThread(std::thread::id id) { serverThread_.store(id, std::memory_order_relaxed); }

    // The server, when it may be used from the calling thread (the server's
    // own thread); nullptr while or after it is torn down.
    YrkServer* server() const {
        if (!shared_) {
            return server_;
        }
        return weak_.expired() ? nullptr : server_;
    }

    // Executor operations (boost executor concept).
    void submit(boost::executors::work&& job) {
        if (!shared_ || std::this_thread::get_id() == serverThread_.load(std::memory_order_relaxed)) {
            if (YrkServer* s = server()) {
                submitTo(*s, std::move(job));
            }
            return;
        }
        if (std::shared_ptr<YrkServer> s = weak_.lock()) {
            submitTo(*s, std::move(job));
        }
    }
    template <class Closure>
    void submit(Closure&& closure) {
        submit(boost::executors::work(std::forward<Closure>(closure)));
    }
    bool try_executing_one() { return false; }
    void close() {}
    bool closed() { return false; }

private:
    static void submitTo(YrkServer& server, boost::executors::work&& job) {
        try {
            server.executor().submit(std::move(job));
        } catch (const boost::sync_queue_is_closed&) {
            // The server is shutting down: the reply has nowhere to go.
        }
    }

    YrkServer* server_;
    std::weak_ptr<YrkServer> weak_;
    bool shared_;
    std::atomic<std::thread::id> serverThread_{};
};

}  // namespace vek::qam::rr::detail
