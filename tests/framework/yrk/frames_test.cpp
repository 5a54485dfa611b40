/*
 * Tests the YRK wire helpers: topic-name hashing, the eight-byte frame 0, URI checks and reading a
 * multipart message frame by frame. Frame 0 holds the topic id in bytes 0–3 and the version in
 * bytes 4–7, both little-endian. A frame built by createFrame0 must decode back through
 * getFrame0TopicId and getFrame0Version. Shorter input throws QamException, and longer input
 * decodes from its first eight bytes. The FrameReading fixture joins two PAIR sockets over inproc,
 * so socket reads are tested without a network.
 */
#include <gtest/gtest.h>

#include "YrkTestSupport.h"
#include "qam/QamException.h"
#include "qam/YrkQam.h"
#include "qam/util/YrkFrames.h"

using namespace vek::qam;
using namespace yrktest;

TEST(YrkFrames, TopicNameHashIsFnv1a32) {
    struct Case {
        std::string name;
        std::uint32_t hash;
    };
    // Three fixed digests are pinned: for an empty name, a one-letter name and a six-letter name.
    for (const Case& c : {Case{"", 0x811c9dc5u}, Case{"a", 0xe40c292cu}, Case{"foobar", 0xbf9cf968u}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(util::topicNameHash(c.name), c.hash);
    }
    // Two short paths that differ in length and letters must not collide.
    EXPECT_NE(util::topicNameHash("/alt"), util::topicNameHash("/az"));
}

TEST(YrkFrames, Frame0CarriesTopicIdAndVersionLittleEndian) {
    // The ids cover zero, one, distinct bytes and all ones, so byte order and the top bit are both
    // tested. For example, 0x12345678 must go out as 78 56 34 12.
    for (std::uint32_t id : {0u, 1u, 0x12345678u, 0xffffffffu}) {
        SCOPED_TRACE(id);
        const std::string frame = util::createFrame0(id);
        ASSERT_EQ(frame.size(), 8u);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(static_cast<unsigned char>(frame[i]), (id >> (8 * i)) & 0xffu);
        EXPECT_EQ(util::getFrame0TopicId(frame), id);
        EXPECT_EQ(util::getFrame0Version(frame), YrkQam::YRK_VERSION);
    }
}

TEST(YrkFrames, Frame0DecodingNeedsEightBytes) {
    struct Case {
        std::string frame;
        bool valid;
        std::uint32_t id, version;
    };
    // Seven bytes are one short and throw. Eight bytes decode to id 1 from bytes 0–3 and version 2
    // from bytes 4–7. Bytes past the eighth are ignored.
    const Case cases[] = {
        {"", false, 0, 0},
        {std::string("\x01\x02\x03\x04\x05\x06\x07", 7), false, 0, 0},
        {std::string("\x01\x00\x00\x00\x02\x00\x00\x00", 8), true, 1, 2},
        {std::string("\x01\x00\x00\x00\x02\x00\x00\x00\xff\xff", 10), true, 1, 2},
    };
    for (const Case& c : cases) {
        // Prints the frame as hex, so a failing case names its bytes.
        SCOPED_TRACE(util::hexStr(c.frame));
        if (c.valid) {
            EXPECT_EQ(util::getFrame0TopicId(c.frame), c.id);
            EXPECT_EQ(util::getFrame0Version(c.frame), c.version);
        } else {
            EXPECT_THROW(util::getFrame0TopicId(c.frame), QamException);
            EXPECT_THROW(util::getFrame0Version(c.frame), QamException);
        }
    }
}

TEST(YrkFrames, HexStrAndSubscriberId) {
    EXPECT_EQ(util::hexStr(""), "");
    // Each byte becomes two lowercase hex digits, with leading zeros kept.
    EXPECT_EQ(util::hexStr(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
    // An eight-byte frame reads as the topic id in hex plus the version createFrame0 wrote.
    // Anything shorter falls back to its raw bytes in hex inside brackets.
    EXPECT_EQ(util::getSubscriberId(util::createFrame0(0xabcdef01u)), "[topic 0xabcdef01 v1]");
    EXPECT_EQ(util::getSubscriberId("\x01\x02"), "[0102]");
}

TEST(YrkFrames, CheckYrkUri) {
    struct Case {
        const char* uri;
        bool isPublisher, pathRequired, accepted;
    };
    // Publishers and subscribers both accept host, port and path. When no path is required, an
    // absent path or a bare "/" passes; when one is required, both are refused. Another scheme, a
    // missing port, port 0 or a missing authority is refused. The wildcard host "*" passes for a
    // publisher only.
    const Case cases[] = {
        {"yrk://127.0.0.1:5000/alt", true, true, true},
        {"yrk://127.0.0.1:5000/alt", false, true, true},
        {"yrk://host:5000", true, false, true},
        {"yrk://host:5000/", true, false, true},
        {"yrk://host:5000", true, true, false},
        {"yrk://host:5000/", false, true, false},
        {"dds://host:5000/alt", true, true, false},
        {"yrk://host/alt", true, true, false},
        {"yrk://host:0/alt", true, true, false},
        {"yrk://*:5000/alt", true, true, true},
        {"yrk://*:5000/alt", false, true, false},
        {"yrk:/alt", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.uri) + (c.isPublisher ? " publisher" : " subscriber") +
                     (c.pathRequired ? " path" : ""));
        if (c.accepted)
            EXPECT_NO_THROW(util::checkYrkUri(Uri(c.uri), c.isPublisher, c.pathRequired));
        else
            EXPECT_THROW(util::checkYrkUri(Uri(c.uri), c.isPublisher, c.pathRequired), QamException);
    }
}

TEST(YrkFrames, IsPubSubUri) {
    // Only a yrk URI with a port and a path beyond "/" counts as publish/subscribe.
    EXPECT_TRUE(YrkUriHelper::isPubSubUri(Uri("yrk://127.0.0.1:5000/alt")));
    EXPECT_FALSE(YrkUriHelper::isPubSubUri(Uri("yrk://127.0.0.1:5000/")));
    EXPECT_FALSE(YrkUriHelper::isPubSubUri(Uri("yrk://127.0.0.1/alt")));
    EXPECT_FALSE(YrkUriHelper::isPubSubUri(Uri("dds://127.0.0.1:5000/alt")));
}

// The writer binds and the reader connects in SetUp, so each test starts with a connected pair.
class FrameReading : public ::testing::Test {
protected:
    zmq::context_t context;
    zmq::socket_t writer{context, zmq::socket_type::pair};
    zmq::socket_t reader{context, zmq::socket_type::pair};
    void SetUp() override {
        writer.bind("inproc://frames");
        reader.connect("inproc://frames");
    }
};

// A three-frame message is followed by a one-frame message. requireMoreFrames passes while frames
// of the current message remain, and throws QamException once the message has ended.
TEST_F(FrameReading, ReadsRequiresAndDiscards) {
    sendMessage(writer, {"a", "bb", "ccc"});
    sendMessage(writer, {"next"});
    EXPECT_EQ(util::readFrame(reader), "a");
    EXPECT_TRUE(util::getSocketHasRcvMore(reader));
    EXPECT_NO_THROW(util::requireMoreFrames(reader));
    zmq::message_t frame;  // the frame as ZeroMQ holds it, for parsing in place
    util::readFrame(reader, frame);
    EXPECT_EQ(frame.to_string(), "bb");
    // Only "ccc", the rest of the current message, is dropped. The next message stays queued.
    util::discardFrames(reader);
    EXPECT_FALSE(util::getSocketHasRcvMore(reader));
    // Nothing of the first message is left: the next read is the next message.
    EXPECT_EQ(util::readFrame(reader), "next");
    EXPECT_THROW(util::requireMoreFrames(reader), QamException);
    util::discardFrames(reader);  // nothing left: returns at once
}

// getSocketIdentity returns the routing id set on the socket.
TEST_F(FrameReading, SocketIdentityIsTheRoutingId) {
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::routing_id, "me-1");
    EXPECT_EQ(util::getSocketIdentity(dealer), "me-1");
}
