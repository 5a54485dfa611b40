/*
 * Sets up a real YRK server on a free local port and registers every command interface on it.
 * Registration goes through the plug-in's extern "C" entries, declared here and linked directly,
 * either all in synchronous form or all in asynchronous form, under "/<I>". Each fake forwards its
 * method name and its arguments, encoded as the method's input message, to one process-wide
 * Script. A test replaces that Script's functions to return, throw or defer, and calls reset() to
 * restore the echo. Because script() is a single static instance, any change persists across tests
 * until it is reset. Dealer, frame0 and yrkHeader build and exchange the raw frames of a request.
 */
#pragma once
// A real YRK server on a free local port, the seven command interfaces
// registered on it through the plug-in's entries, fake implementations whose
// behaviour each test scripts, and a raw DEALER that sends hand-made frames.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/thread/future.hpp>
#include <gtest/gtest.h>
#include <zmq.hpp>

#include "qam/testing/FreePort.h"
#include "Vorel.pb.h"
#include "qam/YrkQam.h"
#include "qam/rr/RrEntity.h"
#include "qam/rr/YrkServer.h"
#include "qam/util/YrkFrames.h"
#include "vorel/CommandInterfaces.h"
#include "vorel/DataTypes.h"
#include "vorel/yrk/DataEntities.h"
#include "yrk.pb.h"

namespace gen = generated::yrk::vorel;

using RegisterEntry = void (*)(vek::qam::rr::YrkServer*, const std::shared_ptr<vek::qam::rr::RrEntity>&,
                               const std::string&, void*, std::shared_ptr<vek::qam::Qam>&);

#define TEST_DECLARE_ENTRIES(I, Hash, Methods)                                                             \
    extern "C" void generated_yrk_Server_registerService_vorel_##I(                                        \
        vek::qam::rr::YrkServer*, const std::shared_ptr<vek::qam::rr::RrEntity>&, const std::string&, void*, \
        std::shared_ptr<vek::qam::Qam>&);                                                                  \
    extern "C" void generated_yrk_Server_registerService_vorel_Async##I(                                   \
        vek::qam::rr::YrkServer*, const std::shared_ptr<vek::qam::rr::RrEntity>&, const std::string&, void*, \
        std::shared_ptr<vek::qam::Qam>&);
VOREL_COMMAND_INTERFACES(TEST_DECLARE_ENTRIES)
#undef TEST_DECLARE_ENTRIES

namespace test {

using vek::qam::testing::freePort;

// The input message an implementation would have to receive for the
// arguments it got: lets a fake report exactly what reached it.
template <class In, class Fill>
std::string encoded(Fill&& fill) {
    // Builds the method's input message from what the fake received. SerializePartialAsString
    // serializes even when required fields are unset. A method without arguments gives an empty
    // string.
    In in;
    fill(in);
    return in.SerializePartialAsString();
}

template <class T>
std::string entityBytes(const T& entity) {
    std::string bytes;
    // The reference dynamic_cast throws std::bad_cast when the entity is not a YrkDataEntity<T>.
    dynamic_cast<const vek::qam::ps::YrkDataEntity<T>&>(entity).toByteArray(bytes);
    return bytes;
}

// One encoder per parameter kind K, chosen by token pasting in the fake methods. NONE leaves the
// input empty. VALUE and STRING set field fl from argument f. ENUM casts f to the generated enum
// type. ENTITY parses the entity's own bytes into the input's submessage.
#define TEST_ENCODE_NONE(I, M, T, f, fl) test::encoded<gen::I##_##M##_In>([&](auto&) {})
#define TEST_ENCODE_VALUE(I, M, T, f, fl) test::encoded<gen::I##_##M##_In>([&](auto& in) { in.set_##fl(f); })
#define TEST_ENCODE_STRING(I, M, T, f, fl) test::encoded<gen::I##_##M##_In>([&](auto& in) { in.set_##fl(f); })
#define TEST_ENCODE_ENUM(I, M, T, f, fl) \
    test::encoded<gen::I##_##M##_In>([&](auto& in) { in.set_##fl(static_cast<gen::T>(f)); })
#define TEST_ENCODE_ENTITY(I, M, T, f, fl) \
    test::encoded<gen::I##_##M##_In>(      \
        [&](auto& in) { in.mutable_##fl()->ParseFromString(test::entityBytes<::vorel::T>(*f)); })

// What the fakes do when called: `sync` for synchronous implementations
// (return or throw), `async` for asynchronous ones. Both get the method name
// and the encoded arguments. By default they answer "<method>|<arguments>".
struct Script {
    // Called as sync(methodName, encodedArguments). Whatever it returns or throws is the fake's
    // result.
    std::function<std::string(const std::string&, const std::string&)> sync;
    std::function<vek::qam::future<std::string>(const std::string&, const std::string&)> async;

    // The method name and the hex of the encoded arguments, joined by "|". This lets a test check
    // the exact arguments that reached the implementation.
    static std::string echo(const std::string& method, const std::string& arguments) {
        return method + "|" + vek::qam::util::hexStr(arguments);
    }
    // Starts with the echo in both slots, so fakes answer even before a test scripts them.
    Script() { reset(); }
    void reset() {
        sync = echo;
        async = [](const std::string& method, const std::string& arguments) {
            return boost::make_ready_future(echo(method, arguments));
        };
    }
};

// One Script per process, shared by every fake and every test.
inline Script& script() {
    static Script instance;
    return instance;
}

// #M passes the method's own name, so a single Script can tell the methods apart.
#define TEST_FAKE_SYNC_METHOD(I, N, M, m, K, T, f, fl) \
    std::string M(VOREL_PARAM(K, T, f)) override { return script().sync(#M, TEST_ENCODE_##K(I, M, T, f, fl)); }
#define TEST_FAKE_ASYNC_METHOD(I, N, M, m, K, T, f, fl)                   \
    vek::qam::future<std::string> M(VOREL_PARAM(K, T, f)) override {     \
        return script().async(#M, TEST_ENCODE_##K(I, M, T, f, fl));      \
    }
#define TEST_DECLARE_FAKES(I, Hash, Methods)                                    \
    struct Sync##I : ::vorel::I {                                               \
        Methods(TEST_FAKE_SYNC_METHOD)                                          \
    };                                                                          \
    struct Async##I : ::vorel::Async##I {                                       \
        Methods(TEST_FAKE_ASYNC_METHOD)                                         \
    };
VOREL_COMMAND_INTERFACES(TEST_DECLARE_FAKES)
#undef TEST_DECLARE_FAKES

enum class Form { Sync, Async };

// A YRK server with all seven interfaces registered under "/<I>".
class Server {
public:
    // qam must be declared before qamRef, since qamRef is initialized from it. qamRef shares
    // ownership as a Qam pointer, which is the type the entries take by reference.
    explicit Server(Form form) : qam(vek::qam::YrkQam::create()), qamRef(qam) {
        // The free port is looked up just before the server is created on it.
        endpoint = "127.0.0.1:" + std::to_string(freePort());
        server = std::make_shared<vek::qam::rr::YrkServer>(qam, qam->context(), endpoint);
// Registers, for example, interface AuxCmds under "/AuxCmds", through either its synchronous or
// its Async entry, depending on form.
#define TEST_REGISTER(I, Hash, Methods)                                                                   \
    if (form == Form::Sync) {                                                                             \
        generated_yrk_Server_registerService_vorel_##I(server.get(), std::make_shared<Sync##I>(), "/" #I, \
                                                       nullptr, qamRef);                                  \
    } else {                                                                                              \
        generated_yrk_Server_registerService_vorel_Async##I(server.get(), std::make_shared<Async##I>(),   \
                                                            "/" #I, nullptr, qamRef);                     \
    }
        VOREL_COMMAND_INTERFACES(TEST_REGISTER)
#undef TEST_REGISTER
    }
    ~Server() {
        // Closes the server when the helper goes out of scope, so the test body does not have to.
        if (server) {
            server->close();
        }
    }

    std::shared_ptr<vek::qam::YrkQam> qam;
    // The caller's shared pointer that the services refer to; outlives them.
    std::shared_ptr<vek::qam::Qam> qamRef;
    std::string endpoint;
    std::shared_ptr<vek::qam::rr::YrkServer> server;
};

// A raw DEALER talking to a server.
class Dealer {
public:
    explicit Dealer(const std::string& endpoint) : socket_(context_, zmq::socket_type::dealer) {
        socket_.set(zmq::sockopt::linger, 0);
        socket_.connect("tcp://" + endpoint);
    }

    // Sends all frames as one multipart message. Every frame but the last carries sndmore.
    void send(const std::vector<std::string>& frames) {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            socket_.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore
                                                                        : zmq::send_flags::none);
        }
    }

    // The frames of the next message, or nothing within the timeout.
    std::optional<std::vector<std::string>> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        // A poll result of 0 or less means nothing arrived within the timeout.
        zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, timeout) <= 0) {
            return std::nullopt;
        }
        std::vector<std::string> frames;
        // Collects every part of the message until rcvmore reports no more.
        do {
            zmq::message_t message;
            (void)socket_.recv(message);
            frames.push_back(message.to_string());
        } while (socket_.get(zmq::sockopt::rcvmore));
        return frames;
    }

private:
    zmq::context_t context_;
    zmq::socket_t socket_;
};

// The first frame of a request, built from the hash of the service's name, for example "/AuxCmds".
inline std::string frame0(const std::string& service) {
    return vek::qam::util::createFrame0(vek::qam::util::topicNameHash(service));
}

// The sample sequence is always 1. The type hash and the trace context are set only when given, so
// a test can send a header that lacks either one.
inline std::string yrkHeader(std::optional<std::uint32_t> typeHash, std::optional<std::string> traceContext = {}) {
    vek::qam::yrk::rr::YrkHeader header;
    header.set_sampleseq(1);
    if (typeHash) {
        header.set_typehash(*typeHash);
    }
    if (traceContext) {
        header.set_tracecontext(*traceContext);
    }
    return header.SerializeAsString();
}

}  // namespace test
