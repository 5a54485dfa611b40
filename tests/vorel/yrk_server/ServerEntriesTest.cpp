// The plug-in's fourteen server registration entries, found by name in the
// loaded plug-in as the qam core finds them.
#include <dlfcn.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <boost/thread/future.hpp>
#include <gtest/gtest.h>
#include <zmq.hpp>

#include "qam/QamException.h"
#include "qam/YrkQam.h"
#include "qam/rr/YrkServer.h"
#include "qam/testing/FreePort.h"
#include "qam/util/YrkFrames.h"
#include "vorel/CommandInterfaces.h"

namespace {

using Entry = void (*)(vek::qam::rr::YrkServer*, const std::shared_ptr<vek::qam::rr::RrEntity>&,
                       const std::string&, void*, std::shared_ptr<vek::qam::Qam>&);

// Opens the plug-in once, on first use, and caches the handle in a function-local static, so every
// later call returns the same handle. The directory comes from QAM_PLUGIN_PATH, or "." when it is
// unset. RTLD_NOW resolves every symbol at load, so an unresolved dependency fails here. On
// failure, a non-fatal test failure carries dlerror's text and null is cached, so no later call
// retries.
void* plugin() {
    static void* handle = [] {
        const char* dir = std::getenv("QAM_PLUGIN_PATH");
        const std::string path = std::string(dir ? dir : ".") + "/libqam-yrk-vorel.so";
        void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            ADD_FAILURE() << dlerror();
        }
        return h;
    }();
    return handle;
}

Entry entry(const std::string& type) {
    // Looks up an entry by the fixed prefix plus the type, so "AuxCmds" and "AsyncAuxCmds" name
    // the synchronous and asynchronous entries of one interface. The result is null when no such
    // symbol is exported.
    return reinterpret_cast<Entry>(dlsym(plugin(), ("generated_yrk_Server_registerService_vorel_" + type).c_str()));
}

// Minimal fakes that only have to satisfy their interface. Every method answers "on", and the
// asynchronous form returns an already-ready future.
#define FAKE_SYNC_METHOD(I, N, M, m, K, T, f, fl) \
    std::string M(VOREL_PARAM(K, T, f)) override { return "on"; }
#define FAKE_ASYNC_METHOD(I, N, M, m, K, T, f, fl) \
    vek::qam::future<std::string> M(VOREL_PARAM(K, T, f)) override { return boost::make_ready_future(std::string("on")); }
#define DECLARE_FAKES(I, Hash, Methods)              \
    struct Sync##I : vorel::I {                      \
        Methods(FAKE_SYNC_METHOD)                    \
    };                                               \
    struct Async##I : vorel::Async##I {              \
        Methods(FAKE_ASYNC_METHOD)                   \
    };
VOREL_COMMAND_INTERFACES(DECLARE_FAKES)
#undef DECLARE_FAKES

struct Registration {
    // Also the name appended to the entry prefix and to the expected rejection text.
    std::string type;  // "<I>" or "Async<I>"
    std::shared_ptr<vek::qam::rr::RrEntity> fitting;
    // The same interface in the opposite form: a synchronous object offered to an Async entry, or
    // the reverse.
    std::shared_ptr<vek::qam::rr::RrEntity> otherForm;
    // The same form of the next interface in the list.
    std::shared_ptr<vek::qam::rr::RrEntity> otherInterface;
};

// Yields two registrations per interface, the synchronous one first. Seven interfaces therefore
// give the fourteen that the test asserts.
std::vector<Registration> registrations() {
    std::vector<Registration> all;
    // Each interface's wrong-interface case uses the next interface's object.
    std::vector<std::shared_ptr<vek::qam::rr::RrEntity>> syncs, asyncs;
    std::vector<std::string> names;
#define COLLECT(I, Hash, Methods)                    \
    names.push_back(#I);                             \
    syncs.push_back(std::make_shared<Sync##I>());    \
    asyncs.push_back(std::make_shared<Async##I>());
    VOREL_COMMAND_INTERFACES(COLLECT)
#undef COLLECT
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Wraps around: with seven interfaces, the last one (i = 6) borrows interface 0's objects.
        // With a single interface, next would be i itself.
        const std::size_t next = (i + 1) % names.size();
        all.push_back({names[i], syncs[i], asyncs[i], syncs[next]});
        all.push_back({"Async" + names[i], asyncs[i], syncs[i], asyncs[next]});
    }
    return all;
}

// Calls an entry with a null server, a dummy path and an empty Qam pointer. It returns the
// QamException text when the entry throws one, and nothing when the entry returns normally. Any
// other exception propagates and fails the test.
std::optional<std::string> rejection(Entry fn, const std::shared_ptr<vek::qam::rr::RrEntity>& implementation) {
    std::shared_ptr<vek::qam::Qam> qam;
    try {
        fn(nullptr, implementation, "/unused", nullptr, qam);
    } catch (const vek::qam::QamException& e) {
        return e.what();
    }
    return std::nullopt;
}

// Each entry must exist and must reject three objects: null, the right interface in the wrong
// form, and the right form of another interface. All three rejections must carry the same text.
TEST(ServerEntries, EveryEntryIsExportedAndRejectsWhatDoesNotImplementItsInterface) {
    ASSERT_NE(plugin(), nullptr);
    const auto all = registrations();
    ASSERT_EQ(all.size(), 14u);
    for (const Registration& r : all) {
        // Tags every failure in this iteration with the registration's type.
        SCOPED_TRACE(r.type);
        Entry fn = entry(r.type);
        ASSERT_NE(fn, nullptr);
        const std::string text = "Invalid service implementation. Should be: ::vorel::" + r.type;
        EXPECT_EQ(rejection(fn, nullptr), text);
        EXPECT_EQ(rejection(fn, r.otherForm), text);
        EXPECT_EQ(rejection(fn, r.otherInterface), text);
    }
}

// A DEALER that sends one request and reads one reply.
class Dealer {
public:
    explicit Dealer(const std::string& endpoint) : socket_(context_, zmq::socket_type::dealer) {
        // A linger of 0 keeps the socket's and context's destruction from waiting on unsent
        // messages.
        socket_.set(zmq::sockopt::linger, 0);
        socket_.connect("tcp://" + endpoint);
    }
    // Sends the frames as one multipart message, flagging every frame but the last as having more
    // to follow. It returns the reply's last frame, or nothing if no reply arrives within 5 s.
    std::optional<std::string> exchange(const std::vector<std::string>& frames) {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            socket_.send(zmq::buffer(frames[i]),
                         i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
        }
        zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, std::chrono::seconds(5)) <= 0) {
            return std::nullopt;
        }
        std::string last;
        // Drains every frame of the reply, so that nothing is left over for the next exchange, and
        // keeps only the last frame.
        do {
            zmq::message_t message;
            (void)socket_.recv(message);
            last = message.to_string();
        } while (socket_.get(zmq::sockopt::rcvmore));
        return last;
    }

private:
    zmq::context_t context_;
    zmq::socket_t socket_;
};

// Registers by library and type name rather than through an entry. One synchronous object goes
// under two paths and an asynchronous one under a third. All three must answer the same request
// with the same reply.
TEST(ServerEntries, RegisteredByLibraryAndTypeNameTheImplementationIsServedUnderEveryName) {
    auto qam = vek::qam::YrkQam::create();
    // Port 0 is not usable with the server's bind; pick one that is free now.
    const std::string endpoint = "127.0.0.1:" + std::to_string(vek::qam::testing::freePort());
    auto server = std::make_shared<vek::qam::rr::YrkServer>(qam, qam->context(), endpoint);
    {
        // The application lets go of its object right after registering it.
        std::shared_ptr<vek::qam::rr::RrEntity> sync = std::make_shared<SyncAuxCmds>();
        server->registerService("vorel", "AuxCmds", "/aux", sync);
        server->registerService("vorel", "AuxCmds", "/aux2", sync);
        std::shared_ptr<vek::qam::rr::RrEntity> async = std::make_shared<AsyncAuxCmds>();
        server->registerService("vorel", "AsyncAuxCmds", "/aux3", async);
    }
    Dealer dealer(endpoint);
    // Light(true): header {}, data { Light { value: true } }.
    const std::string request("\x0a\x00\x12\x04\x0a\x02\x08\x01", 8);
    // header { code: 0 }, data { Light { retval: "on" } }.
    const std::string expected("\x0a\x02\x08\x00\x12\x06\x0a\x04\x0a\x02on", 12);
    vek::qam::yrk::rr::YrkHeader header;
    header.set_sampleseq(7);
    header.set_typehash(vorel::yrk::AuxCmdsTypeHash);
    // Each request is three frames: the hash of the path's name, the header, then the encoded
    // call.
    for (const char* name : {"/aux", "/aux2", "/aux3"}) {
        SCOPED_TRACE(name);
        auto reply = dealer.exchange({vek::qam::util::createFrame0(vek::qam::util::topicNameHash(name)),
                                      header.SerializeAsString(), request});
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, expected);
    }
    // Closes the server explicitly before the dealer, server and Qam are destroyed at the end of
    // the scope.
    server->close();
}

}  // namespace
