// QelException and its YRK message form.
#include <string>

#include <boost/exception/get_error_info.hpp>
#include <boost/thread/future.hpp>
#include <gtest/gtest.h>

#include "qam/QamException.h"
#include "qelif/QelException.h"
#include "qelif/yrk/QelExceptionImpl.h"

namespace {

using qelif::QelException;
using qelif::yrk::QelExceptionImpl;

// Every QelException reports this same what() text, however it was built and whatever its
// description. The description is read through getDesc instead.
constexpr const char* kWhat = "::qelif::QelException";

// Each row builds a QelException a different way, including slicing an impl to its base and
// copying that. Each row expects the fixed what() and the description its source held.
TEST(QelException, WhatIsFixedAndDescriptionTravelsWithCopies) {
    generated::yrk::qelif::QelException message;
    message.set_description("from message");
    const QelException plain("equipment fault");
    const QelException defaulted;
    const QelExceptionImpl fromNothing;
    const QelExceptionImpl fromPlain(plain);
    const QelExceptionImpl fromMessage(message);
    const QelExceptionImpl copied(fromMessage);
    // Copying an impl into a plain QelException keeps the description.
    const QelException sliced = fromMessage;
    const QelException slicedCopy = sliced;

    struct Case {
        const char* name;
        const QelException& e;
        std::string description;
    };
    const Case cases[] = {
        {"plain", plain, "equipment fault"},
        {"default", defaulted, ""},
        {"default impl", fromNothing, ""},
        {"impl from exception", fromPlain, "equipment fault"},
        {"impl from message", fromMessage, "from message"},
        {"copy of impl", copied, "from message"},
        {"impl sliced to QelException", sliced, "from message"},
        {"copy of sliced impl", slicedCopy, "from message"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.e.what(), kWhat) << c.name;
        EXPECT_EQ(c.e.getDesc(), c.description) << c.name;
    }
    // A default-constructed impl leaves the message's description unset.
    EXPECT_FALSE(fromNothing.getMessage().has_description());
}

TEST(QelExceptionImpl, DescriptionIsPresentEvenWhenEmpty) {
    // Converting from a QelException sets description even to an empty string, and the resulting
    // message passes protobuf's IsInitialized check.
    const QelExceptionImpl fromEmpty{QelException()};
    EXPECT_TRUE(fromEmpty.getMessage().has_description());
    EXPECT_TRUE(fromEmpty.getMessage().IsInitialized());

    // Built from an empty message, the description stays unset and getDesc yields an empty string.
    const QelExceptionImpl fromIncomplete{generated::yrk::qelif::QelException()};
    EXPECT_EQ(fromIncomplete.getDesc(), "");
    EXPECT_FALSE(fromIncomplete.getMessage().has_description());
}

TEST(QelExceptionImpl, DescriptionRoundTripsFromServerToClientByteForByte) {
    // These are 14 bytes with an explicit length: a 0xff byte and a trailing newline, so the round
    // trip covers bytes that are not plain text.
    const std::string text("valve \xff stuck\n", 14);
    // Server: the implementation raised a QelException; its message form goes
    // into the reply.
    std::string wire;
    try {
        throw QelException(text);
    } catch (const QelException& e) {
        // The server converts the caught exception to its message form and serializes that as the
        // reply body.
        ASSERT_TRUE(QelExceptionImpl(e).getMessage().SerializeToString(&wire));
    }
    // Client: rebuilt from the reply and thrown through the helper.
    generated::yrk::qelif::QelException received;
    ASSERT_TRUE(received.ParseFromString(wire));
    try {
        // throw_exception throws the impl with boost::exception data attached, which the catch
        // below reads back.
        vek::qam::throw_exception(QelExceptionImpl(received));
    } catch (const QelException& e) {
        EXPECT_EQ(e.getDesc(), text);
        EXPECT_STREQ(e.what(), kWhat);
        const auto* boostPart = dynamic_cast<const boost::exception*>(&e);
        ASSERT_NE(boostPart, nullptr);
        // The throw_function entry names the throw_exception instantiation for QelExceptionImpl.
        EXPECT_STREQ(*boost::get_error_info<boost::throw_function>(*boostPart),
                     "throw_exception<qelif::yrk::QelExceptionImpl>");
    }
}

TEST(QelExceptionImpl, KeepsItsDescriptionThroughAFuture) {
    generated::yrk::qelif::QelException message;
    message.set_description("late");
    boost::promise<int> promise;
    // The continuation only throws, so its int return type is never produced. The future stores
    // the exception, and get rethrows it as a QelException.
    auto future = promise.get_future().then([&](boost::future<int>) -> int {
        vek::qam::throw_exception(QelExceptionImpl(message));
    });
    promise.set_value(1);
    try {
        future.get();
        FAIL();
    } catch (const QelException& e) {
        EXPECT_EQ(e.getDesc(), "late");
    }
}

TEST(QelException, IsAQamException) {
    // An impl thrown this way is caught as vek::qam::QamException.
    EXPECT_THROW(throw QelExceptionImpl(QelException("x")), vek::qam::QamException);
}

}  // namespace
