#pragma once
// A raw ROUTER in place of a command server. By default it answers every
// request with completion code 0 and "ok-<n>" in the member n of the reply,
// the member the request called; a test may install its own replies.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "yrk.pb.h"

namespace vorel::test {

struct StubRequest {
    std::string identity, frame0;
    vek::qam::yrk::rr::YrkHeader header;
    std::string body;  // the serialized request
};

// The protobuf encoding of a reply: header with the code and optional text,
// and member n of the return message with retval (when n > 0).
std::string encodeReply(int code, const std::optional<std::string>& message, int member,
                        const std::optional<std::string>& retval, const std::string& extraOutBytes = "");

// The call member number of a serialized request (field 2, its first field).
int calledMember(const std::string& body);

class CommandStub {
public:
    // The reply frame for a request; an empty result sends nothing.
    using Replier = std::function<std::optional<std::string>(const StubRequest&)>;

    CommandStub();
    ~CommandStub();

    std::string uri(const std::string& path = "/cmds") const { return "yrk://127.0.0.1:" + port + path; }
    void setReplier(Replier r);
    // Requests seen so far.
    std::vector<StubRequest> requests() const;
    std::optional<StubRequest> last() const;
    void stop();

private:
    void run();

    zmq::context_t context;
    zmq::socket_t router;
    std::string port;
    mutable std::mutex mutex;
    Replier replier;
    std::vector<StubRequest> seen;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

}  // namespace vorel::test
