/*
 * Provides a ROUTER socket that plays the server side of the request/reply tests on a loopback
 * port the OS picks, plus a client class bound to an empty test interface. A test builds a Client
 * from uri() and reads each request with receive() as four frames: identity, frame 0, YRK header
 * and request. It answers with reply(), which sends back the identity and frame 0 and a header
 * carrying the request's sample sequence. sendFrames, headerFrame and replyFrame let tests build
 * partial or malformed replies by hand. The InterfaceTypeHash specialization sets the type hash
 * that each request header carries.
 */
#pragma once
// A raw ROUTER standing in for a YRK server, and a test client over the
// RrTest messages.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "RrTest.pb.h"
#include "qam/YrkQam.h"
#include "qam/rr/ClientAsync.h"
#include "qam/util/YrkFrames.h"
#include "yrk.pb.h"

namespace rrtest {

// Empty tag type used as the interface parameter of the client templates and of the type-hash
// specialization below.
struct TestCmdsAsync {};
// Tests compare the typehash field of received request headers against this value.
inline constexpr std::uint32_t kTestTypeHash = 0x12345678;

}  // namespace rrtest

// An explicit specialization must be declared before any client over TestCmdsAsync is
// instantiated, which is why it comes before the Client class.
template <>
struct vek::qam::rr::detail::InterfaceTypeHash<rrtest::TestCmdsAsync> {
    static constexpr std::uint32_t value = rrtest::kTestTypeHash;
};

namespace rrtest {

class Client : public vek::qam::rr::ClientAsyncImpl<TestCmdsAsync, Request, Reply> {
public:
    using Base = vek::qam::rr::ClientAsyncImpl<TestCmdsAsync, Request, Reply>;
    using Base::Base;
    // Exposes the protected executor that reply continuations run on, so a test can attach its own
    // continuation with then() and run code on that thread.
    vek::qam::rr::detail::ContinuationExecutor& continuationExecutorForTest() { return continuationExecutor(); }
};
using Core = vek::qam::rr::detail::ClientAsyncImpl<TestCmdsAsync, Request, Reply>;

// A request as the server received it.
struct Received {
    std::string identity, frame0;
    vek::qam::yrk::rr::YrkHeader header;
    Request request;
};

class RouterStub {
public:
    // Linger 0 lets the socket close without waiting on unsent replies. Binding to port '*' lets
    // the OS choose a free port, which is read back from last_endpoint.
    explicit RouterStub(zmq::context_t& context) : router(context, zmq::socket_type::router) {
        router.set(zmq::sockopt::linger, 0);
        router.bind("tcp://127.0.0.1:*");
        std::string endpoint = router.get(zmq::sockopt::last_endpoint);
        port = endpoint.substr(endpoint.rfind(':') + 1);
    }

    std::string uri(const std::string& path = "/svc") const { return "yrk://127.0.0.1:" + port + path; }

    // The next request, or nothing within the time limit.
    std::optional<Received> receive(std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
        // The receive timeout is set on each call, so it also applies to later raw recv calls on
        // router until something changes it.
        router.set(zmq::sockopt::rcvtimeo, static_cast<int>(limit.count()));
        std::vector<zmq::message_t> frames;
        zmq::message_t frame;
        // Collects one whole multipart message, calling recv again while the last frame says more
        // follow.
        do {
            if (!router.recv(frame))
                return std::nullopt;
            frames.emplace_back(std::move(frame));
        } while (frames.back().more());
        // Any other frame count is reported as no request, the same as a timeout.
        if (frames.size() != 4)
            return std::nullopt;
        Received r;
        r.identity = frames[0].to_string();
        r.frame0 = frames[1].to_string();
        r.header.ParseFromString(frames[2].to_string());
        r.request.ParseFromString(frames[3].to_string());
        return r;
    }

    // Sends the given frames to the client.
    void sendFrames(const std::string& identity, const std::vector<std::string>& frames) {
        // The identity frame goes first so the ROUTER delivers the rest to that client. Every
        // frame except the last carries sndmore, so the frames leave as one message.
        router.send(zmq::buffer(identity), zmq::send_flags::sndmore);
        for (std::size_t i = 0; i < frames.size(); ++i)
            router.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }

    static std::string headerFrame(std::uint32_t id) {
        vek::qam::yrk::rr::YrkHeader header;
        // Only sampleseq is set. It carries the request's id back, so the reply is matched to the
        // request it answers.
        header.set_sampleseq(id);
        return header.SerializeAsString();
    }

    static std::string replyFrame(int code, const std::string& retval) {
        Reply reply;
        // The int is cast directly to CompletionCode, so a test can pass any code. reply() passes
        // 0.
        reply.mutable_header()->set_code(static_cast<vek::qam::yrk::rr::CompletionCode>(code));
        reply.mutable_data()->mutable_echo()->set_retval(retval);
        return reply.SerializeAsString();
    }

    // A well-formed reply to a received request.
    void reply(const Received& r, const std::string& retval) {
        // Sends back the identity and frame 0 as they were received and reuses the request's
        // sampleseq, giving a well-formed reply with completion code 0.
        sendFrames(r.identity, {r.frame0, headerFrame(r.header.sampleseq()), replyFrame(0, retval)});
    }

    zmq::socket_t router;
    std::string port;
};

inline Request echoRequest(const std::string& text) {
    Request request;
    request.mutable_data()->mutable_echo()->set_text(text);
    return request;
}

}  // namespace rrtest

