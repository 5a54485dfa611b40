/*
 * Stands in for a request-reply command server in tests. A background thread reads a ROUTER socket
 * on a loopback port, records each four-frame request, and answers it with whatever a replaceable
 * replier returns. encodeReply builds replies by hand in protobuf wire format. calledMember reads
 * which member a request body calls, so the default replier can answer "ok-" plus that number. A
 * mutex guards the recorded requests and the replier, which the test thread and the receiving
 * thread share.
 */
#include "CommandStub.h"

namespace vorel::test {

namespace {

// Protobuf base-128 varint: low 7 bits first, with the high bit set on every byte except the last.
// So 300 becomes 0xAC 0x02, and any value below 128 is a single byte.
void appendVarint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// Length-delimited field: the key is the field number shifted left by 3 with wire type 2 (field 2
// gives 0x12), then the length as a varint, then the raw bytes.
void appendBytesField(std::string& out, int field, const std::string& bytes) {
    appendVarint(out, static_cast<std::uint64_t>(field) << 3 | 2);
    appendVarint(out, bytes.size());
    out += bytes;
}

}  // namespace

// Field 1 holds the header: the code as a varint field 1, then the message as optional field 2.
// Only for a positive member, field 2 wraps a field numbered member. That field holds retval as
// field 1, followed by extraOutBytes appended without encoding.
std::string encodeReply(int code, const std::optional<std::string>& message, int member,
                        const std::optional<std::string>& retval, const std::string& extraOutBytes) {
    std::string header;
    appendVarint(header, 1 << 3);
    // A negative code becomes a ten-byte varint after the cast to 64 bits.
    appendVarint(header, static_cast<std::uint64_t>(code));
    if (message)
        appendBytesField(header, 2, *message);
    std::string reply;
    appendBytesField(reply, 1, header);
    if (member > 0) {
        std::string out;
        if (retval)
            appendBytesField(out, 1, *retval);
        out += extraOutBytes;
        std::string ret;
        appendBytesField(ret, member, out);
        appendBytesField(reply, 2, ret);
    }
    return reply;
}

// Gives the number of the first field inside top-level field 2. For example, body 0x12 0x02 0x1A
// 0x00 gives 3.
int calledMember(const std::string& body) {
    // Skip to field 2 (the call), then read the tag of its first field.
    std::size_t i = 0;
    // Reads one varint at i and advances i. It returns false when the input ends before a byte
    // without the continuation bit.
    auto varint = [&](std::uint64_t& v) {
        v = 0;
        for (int shift = 0; i < body.size(); shift += 7) {
            auto b = static_cast<unsigned char>(body[i++]);
            v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80))
                return true;
        }
        return false;
    };
    while (i < body.size()) {
        std::uint64_t tag, len;
        // Only length-delimited fields can be skipped, so a top-level field of any other wire type
        // ends the scan with -1.
        if (!varint(tag) || (tag & 7) != 2 || !varint(len))
            return -1;
        if ((tag >> 3) == 2) {
            std::uint64_t inner;
            return varint(inner) ? static_cast<int>(inner >> 3) : -1;
        }
        // A length that runs past the end moves i beyond the body, which ends the loop with -1.
        i += len;
    }
    return -1;
}

CommandStub::CommandStub() : router(context, zmq::socket_type::router) {
    router.set(zmq::sockopt::linger, 0);
    router.set(zmq::sockopt::rcvtimeo, 50);
    router.bind("tcp://127.0.0.1:*");
    std::string endpoint = router.get(zmq::sockopt::last_endpoint);
    port = endpoint.substr(endpoint.rfind(':') + 1);
    replier = [](const StubRequest& r) -> std::optional<std::string> {
        int member = calledMember(r.body);
        return encodeReply(0, std::nullopt, member, "ok-" + std::to_string(member));
    };
    // The thread starts last, once the socket and the replier it uses are ready.
    thread = std::thread([this] { run(); });
}

CommandStub::~CommandStub() { stop(); }

// run sees stopping within one receive timeout, so join waits about 50 ms. The joinable check lets
// the destructor call this again after an explicit stop.
void CommandStub::stop() {
    stopping = true;
    if (thread.joinable())
        thread.join();
}

void CommandStub::setReplier(Replier r) {
    std::lock_guard<std::mutex> lock(mutex);
    replier = std::move(r);
}

// Returns a copy, so the caller can inspect it while the receiving thread keeps appending.
std::vector<StubRequest> CommandStub::requests() const {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
}

std::optional<StubRequest> CommandStub::last() const {
    std::lock_guard<std::mutex> lock(mutex);
    if (seen.empty())
        return std::nullopt;
    return seen.back();
}

void CommandStub::run() {
    while (!stopping) {
        std::vector<zmq::message_t> frames;
        zmq::message_t frame;
        // A receive timeout gives no message, and the loop goes back to check stopping.
        if (!router.recv(frame))
            continue;
        frames.emplace_back(std::move(frame));
        while (frames.back().more()) {
            router.recv(frame);
            frames.emplace_back(std::move(frame));
        }
        // The ROUTER socket prepends the sender's identity, so a request is identity, frame0,
        // header and body.
        if (frames.size() != 4)
            continue;  // not a request
        StubRequest r{frames[0].to_string(), frames[1].to_string(), {}, frames[3].to_string()};
        // A header that fails to parse is left at its defaults and still recorded.
        r.header.ParseFromString(frames[2].to_string());
        Replier current;
        {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(r);
            // The replier is copied under the lock and called outside it, so a slow replier does
            // not block setReplier or requests.
            current = replier;
        }
        std::optional<std::string> reply = current(r);
        // A replier that returns nothing leaves the request unanswered, so the client sees no
        // reply.
        if (!reply)
            continue;
        vek::qam::yrk::rr::YrkHeader header;
        // The reply header carries only the request's sampleseq.
        header.set_sampleseq(r.header.sampleseq());
        std::string headerFrame = header.SerializeAsString();
        // The identity frame routes the reply back to its sender, and frame0 is sent back
        // unchanged.
        router.send(zmq::buffer(r.identity), zmq::send_flags::sndmore);
        router.send(zmq::buffer(r.frame0), zmq::send_flags::sndmore);
        router.send(zmq::buffer(headerFrame), zmq::send_flags::sndmore);
        router.send(zmq::buffer(*reply), zmq::send_flags::none);
    }
}

}  // namespace vorel::test
