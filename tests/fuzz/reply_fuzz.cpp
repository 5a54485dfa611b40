// A command client reading one reply from another process, through the real
// client core of a vorel interface and the reply decoding of its commands.
// Each input is the reply to one request the target sends; when the first
// byte is odd, a header that parses is given the request's sequence number,
// so that the reply reaches the waiting request. The client registers with a
// real YRK core (to a port nobody serves) and then reads from, and sends its
// requests on, a socket of the target.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../vorel/yrk/entity_test_support.h"
#include "FuzzFrames.h"
#include "qam/YrkQam.h"
#include "qam/testing/FreePort.h"
#include "qam/util/YrkFrames.h"
#include "vorel/yrk/CommandClients.h"
#include "vorel/yrk/ReplyDecoding.h"
#include "yrk.pb.h"

namespace {

namespace gen = generated::yrk::vorel;
using Core = vek::qam::rr::detail::ClientAsyncImpl<vorel::AltCmdsAsync, gen::AltCmds_Request, gen::AltCmds_Reply>;

const std::string kPath = "/fuzz/AltCmds";

struct Setup {
    std::shared_ptr<vek::qam::YrkQam> qam = vek::qam::YrkQam::create();
    std::shared_ptr<Core> client;
    std::unique_ptr<zmq::socket_t> writer;
    std::shared_ptr<zmq::socket_t> socket;
    std::uint32_t nextId = 0;

    Setup() {
        const vek::qam::Uri uri("yrk://127.0.0.1:" + std::to_string(vek::qam::testing::freePort()) + kPath);
        client = std::make_shared<Core>(uri, std::vector<std::shared_ptr<vek::qam::rr::qos::QoS>>{},
                                        vek::qam::Qam::Properties{}, qam);
        client->init();
        // A read of the DEALER the core handed over takes in its pending
        // notice, so the core has no reason to call the client again.
        std::shared_ptr<zmq::socket_t> none;
        client->events(none, vek::qam::POLLER_READABLE);
        writer = std::make_unique<zmq::socket_t>(qam->context(), zmq::socket_type::pair);
        writer->bind("inproc://fuzz-reply");
        socket = std::make_shared<zmq::socket_t>(qam->context(), zmq::socket_type::pair);
        socket->connect("inproc://fuzz-reply");
        // The client now reads the target's socket, not the core's.
        std::shared_ptr<zmq::socket_t> handed = socket;
        client->events(handed, vek::qam::REGISTERED);
    }
    ~Setup() { client->close(); }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [selector, frames] = fuzz::selectorAndFrames(data, size);
    if (frames.empty())
        return 0;
    auto& s = setup();
    const std::uint32_t id = s.nextId++;
    if ((selector & 1) && frames.size() >= 2) {
        vek::qam::yrk::rr::YrkHeader header;
        if (header.ParseFromString(frames[1])) {
            header.set_sampleseq(id);
            frames[1] = header.SerializeAsString();
        }
    }
    gen::AltCmds_Request request;
    request.mutable_data()->mutable_reset();
    vek::qam::future<gen::AltCmds_Reply> reply;
    try {
        reply = s.client->sendRequest(request, nullptr);
    } catch (const vek::qam::QamException&) {
        // A full send queue: no request, nothing to read.
        fuzz::drain(*s.writer);
        return 0;
    }
    // The client sends its requests on the socket it reads replies from: the
    // target's, whose far end takes them so that its queue never fills.
    fuzz::drain(*s.writer);
    fuzz::sendFrames(*s.writer, frames);
    std::shared_ptr<zmq::socket_t> argument = s.socket;
    // The client reads every message whole: nothing is left to discard.
    s.client->events(argument, vek::qam::POLLER_READABLE);
    if (reply.is_ready()) {
        try {
            (void)vorel::yrk::decodeReply(reply, [](const gen::AltCmds_Return& r) -> const auto& { return r.reset(); });
        } catch (const std::exception&) {
        }
    } else {
        s.client->failPendingRequests();
    }
    return 0;
}

namespace fuzz {

std::vector<std::pair<std::string, std::string>> seeds() {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string frame0 = vek::qam::util::createFrame0(vek::qam::util::topicNameHash(kPath));
    vek::qam::yrk::rr::YrkHeader header;
    header.set_sampleseq(0);
    header.set_typehash(vek::qam::rr::detail::InterfaceTypeHash<vorel::AltCmdsAsync>::value);
    const std::string headerBytes = header.SerializeAsString();

    gen::AltCmds_Reply completed;
    completed.mutable_header()->set_code(vek::qam::yrk::rr::COMPLETED);
    completed.mutable_data()->mutable_reset()->set_retval("reset done");
    gen::AltCmds_Reply qel;
    qel.mutable_header()->set_code(vek::qam::yrk::rr::COMPLETED);
    qel.mutable_data()->mutable_reset()->mutable_exqelexception()->set_description("refused");
    vek::qam::yrk::rr::ReplyHeader failed;
    failed.set_code(vek::qam::yrk::rr::UNHANDLED_EXCEPTION);
    failed.set_message("motor fault");
    gen::AltCmds_Reply filled;
    int counter = 0;
    entity_test::fillAll(filled, counter);

    std::string otherVersion = frame0;
    otherVersion[4] = 2;
    const std::vector<std::pair<std::string, std::vector<std::string>>> replies = {
        {"completed", {frame0, headerBytes, completed.SerializeAsString()}},
        {"qel-exception", {frame0, headerBytes, qel.SerializeAsString()}},
        {"header-only-reply", {frame0, headerBytes, failed.SerializeAsString()}},
        {"every-field", {frame0, headerBytes, filled.SerializePartialAsString()}},
        {"extra-frame", {frame0, headerBytes, completed.SerializeAsString(), "extra"}},
        {"other-version", {otherVersion, headerBytes, completed.SerializeAsString()}},
        {"short-frame0", {frame0.substr(0, 5), headerBytes}},
        {"no-reply-frame", {frame0, headerBytes}},
        {"frame0-only", {frame0}},
    };
    for (const auto& [name, frames] : replies) {
        out.emplace_back(name + "-matched", std::string(1, '\1') + joinFrames(frames));
        out.emplace_back(name, std::string(1, '\0') + joinFrames(frames));
    }
    return out;
}

}  // namespace fuzz
