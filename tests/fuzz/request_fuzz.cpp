// A YRK server dispatching one request from another process: the frames of
// the input go, as one message, from a DEALER to a real YRK server on which
// the seven vorel command interfaces are served by the plug-in's dispatchers
// over fake implementations. A request to a sentinel service follows each
// input; its answer shows that the input was handled (and the server lives).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../vorel/yrk/entity_test_support.h"
#include "FuzzFrames.h"
#include "Vorel.pb.h"
#include "qam/YrkQam.h"
#include "qam/rr/YrkServer.h"
#include "qam/testing/FreePort.h"
#include "qam/util/YrkFrames.h"
#include "vorel/CommandInterfaces.h"
#include "vorel/DataTypes.h"
#include "vorel/yrk/CommandClients.h"
#include "vorel/yrk/VorelYrkTypeHashes.h"
#include "yrk.pb.h"

// Declares, for each command interface, the plug-in's C registration entry, so the setup below can
// call it by name without the plug-in's headers.
#define FUZZ_DECLARE_ENTRY(I, Hash, Methods)                                                               \
    extern "C" void generated_yrk_Server_registerService_vorel_##I(                                        \
        vek::qam::rr::YrkServer*, const std::shared_ptr<vek::qam::rr::RrEntity>&, const std::string&, void*, \
        std::shared_ptr<vek::qam::Qam>&);
VOREL_COMMAND_INTERFACES(FUZZ_DECLARE_ENTRY)
#undef FUZZ_DECLARE_ENTRY

namespace {

namespace gen = generated::yrk::vorel;

// Implementations that look at their argument and answer with a fixed text.
#define FUZZ_TOUCH_NONE(f)
// Each parameter kind gets its own way of reading the decoded argument, so the value the
// dispatcher built from the fuzz input is actually used: a string's size is read, and an entity is
// dereferenced and cloned.
#define FUZZ_TOUCH_VALUE(f) (void)f;
#define FUZZ_TOUCH_STRING(f) (void)f.size();
#define FUZZ_TOUCH_ENUM(f) (void)f;
#define FUZZ_TOUCH_ENTITY(f) (void)f->clone();
// Every fake method reads its argument as its kind requires and answers with its own name, e.g. a
// method M returns "M".
#define FUZZ_FAKE_METHOD(I, N, M, m, K, T, f, fl) \
    std::string M(VOREL_PARAM(K, T, f)) override { \
        FUZZ_TOUCH_##K(f) return #M;               \
    }
#define FUZZ_DECLARE_FAKE(I, Hash, Methods) \
    struct Fake##I : ::vorel::I {           \
        Methods(FUZZ_FAKE_METHOD)           \
    };
VOREL_COMMAND_INTERFACES(FUZZ_DECLARE_FAKE)
#undef FUZZ_DECLARE_FAKE

const std::string kSentinelFrame0 = vek::qam::util::createFrame0(vek::qam::util::topicNameHash("/fuzz-sentinel"));

// Answers any request on its path with the text "sentinel", passing on the three strings it is
// handed. The frames of the request still unread (the "ping") are discarded first, so that the
// socket's next read starts at a new message.
class Sentinel : public vek::qam::rr::YrkRrEntity {
public:
    explicit Sentinel(vek::qam::rr::YrkServer& server) : server_(server) {}
    void processRequest(zmq::socket_t& socket, const std::string& s1, const std::string& s2, const std::string& s3,
                        const vek::qam::yrk::rr::YrkHeader&) override {
        vek::qam::util::discardFrames(socket);
        server_.sendReply(socket, s1, s2, s3, "sentinel");
    }

private:
    vek::qam::rr::YrkServer& server_;
};

// The members are built in declaration order: authority needs the free port before server can be
// made, and dealer needs context. The dealer has a context of its own, apart from the core's, and
// reaches the server only over TCP, as another process would.
struct Setup {
    std::shared_ptr<vek::qam::YrkQam> qam = vek::qam::YrkQam::create();
    std::shared_ptr<vek::qam::Qam> qamRef = qam;
    const std::string authority = "127.0.0.1:" + std::to_string(vek::qam::testing::freePort());
    std::shared_ptr<vek::qam::rr::YrkServer> server = qam->getServer(vek::qam::Uri("yrk://" + authority + "/x"));
    zmq::context_t context;
    zmq::socket_t dealer{context, zmq::socket_type::dealer};
    std::uint32_t sentinels = 0;

    // The seven interfaces are served under "/" plus the interface name, the same paths the seeds
    // hash into frame0; no pointer is passed for the void* argument.
    Setup() {
#define FUZZ_REGISTER(I, Hash, Methods) \
    generated_yrk_Server_registerService_vorel_##I(server.get(), std::make_shared<Fake##I>(), "/" #I, nullptr, qamRef);
        VOREL_COMMAND_INTERFACES(FUZZ_REGISTER)
#undef FUZZ_REGISTER
        std::shared_ptr<vek::qam::rr::YrkRrEntity> sentinel = std::make_shared<Sentinel>(*server);
        server->registerService("/fuzz-sentinel", sentinel);
        // No linger, so closing does not block on frames still unsent; a ten-second receive
        // timeout turns a silent server into a failed receive.
        dealer.set(zmq::sockopt::linger, 0);
        dealer.set(zmq::sockopt::rcvtimeo, 10000);
        dealer.connect("tcp://" + authority);
    }
    ~Setup() { server->close(); }
};

// Built on the first input and reused by every later one, so one server handles the whole run.
Setup& setup() {
    static Setup instance;
    return instance;
}

}  // namespace

// Input that splits into no frames is dropped before anything is sent; otherwise the frames go out
// as one message, and the sentinel follows at once.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& s = setup();
    const auto frames = fuzz::splitFrames(data, size);
    if (frames.empty())
        return 0;
    fuzz::sendFrames(s.dealer, frames);
    vek::qam::yrk::rr::YrkHeader header;
    // Each input's sentinel carries a sequence number one higher than the last, so a late sentinel
    // reply from an earlier input cannot be taken for this one: on the third input the header
    // holds 3, and a reply whose header holds 2 is read and skipped.
    header.set_sampleseq(++s.sentinels);
    const std::string sentinelHeader = header.SerializeAsString();
    fuzz::sendFrames(s.dealer, {kSentinelFrame0, sentinelHeader, "ping"});
    // Replies come in order; this sentinel's (its own header) is the last.
    for (;;) {
        std::vector<std::string> reply;
        zmq::message_t frame;
        do {
            // A timeout means the server neither answered nor stayed alive, so the process aborts
            // and the fuzzer records the input.
            if (!fuzz::receive(s.dealer, frame))
                std::abort();  // the server stopped answering
            reply.push_back(frame.to_string());
        } while (frame.more());
        // Only a three-frame message that echoes this sentinel's frame0 and header ends the input.
        if (reply.size() == 3 && reply[0] == kSentinelFrame0 && reply[1] == sentinelHeader)
            return 0;
    }
}

namespace fuzz {

// A sample request of every method, and the same cut short or damaged.
std::vector<std::pair<std::string, std::string>> seeds() {
    std::vector<std::pair<std::string, std::string>> out;
// Four seeds per method: the filled request, the same bytes cut to half their length, the header
// with no request frame, and the full request under type hash 1. The type hash is changed only
// after the first three seeds have been serialised.
#define FUZZ_SEED_METHOD(I, N, M, m, K, T, f, fl)                                                        \
    {                                                                                                    \
        gen::I##_Request request;                                                                        \
        request.mutable_header();                                                                        \
        auto* in = request.mutable_data()->mutable_##m();                                                \
        int counter = 0;                                                                                 \
        entity_test::fillAll(*in, counter);                                                              \
        vek::qam::yrk::rr::YrkHeader header;                                                             \
        header.set_sampleseq(N);                                                                         \
        header.set_typehash(vek::qam::rr::detail::InterfaceTypeHash<vorel::I##Async>::value);             \
        const std::string frame0 = vek::qam::util::createFrame0(vek::qam::util::topicNameHash("/" #I)); \
        const std::string bytes = request.SerializePartialAsString();                                    \
        const std::string name = #I "-" #M;                                                              \
        out.emplace_back(name, joinFrames({frame0, header.SerializeAsString(), bytes}));                 \
        out.emplace_back(name + "-cut", joinFrames({frame0, header.SerializeAsString(),                  \
                                                    bytes.substr(0, bytes.size() / 2)}));                \
        out.emplace_back(name + "-no-request", joinFrames({frame0, header.SerializeAsString()}));        \
        header.set_typehash(1);                                                                          \
        out.emplace_back(name + "-foreign-type", joinFrames({frame0, header.SerializeAsString(), bytes})); \
    }
#define FUZZ_SEED_INTERFACE(I, Hash, Methods) Methods(FUZZ_SEED_METHOD)
    VOREL_COMMAND_INTERFACES(FUZZ_SEED_INTERFACE)
#undef FUZZ_SEED_INTERFACE
#undef FUZZ_SEED_METHOD
    out.emplace_back("unknown-service", joinFrames({vek::qam::util::createFrame0(12345), "", "x"}));
    // A frame0 of six bytes, two short of the eight that createFrame0 makes.
    out.emplace_back("frame0-only", joinFrames({kSentinelFrame0.substr(0, 6)}));
    return out;
}

}  // namespace fuzz
