/*
 * Checks the library's throw_exception helper. A DataEntityNullException thrown through it can be
 * caught as itself, as QamException or as std::runtime_error, and it keeps its message. It carries
 * boost error info. It keeps its exact class when rethrown from a boost future continuation.
 * Copies and base pointers keep the concrete type.
 */
#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/thread/future.hpp>

#include "qam/QamException.h"

namespace {

using namespace vek::qam;

void throwNull() { throw_exception(DataEntityNullException("Parameter param is NULL")); }

TEST(ThrowException, CaughtAsItsClassAndEveryBase) {
    EXPECT_THROW(throwNull(), DataEntityNullException);
    EXPECT_THROW(throwNull(), QamException);
    EXPECT_THROW(throwNull(), std::runtime_error);
    try {
        throwNull();
    } catch (const QamException& e) {
        EXPECT_STREQ(e.what(), "Parameter param is NULL");
    }
}

TEST(ThrowException, RecordsItsOwnFixedLocation) {
    try {
        throwNull();
        // Reached only if throwNull returned, which would otherwise skip the catch and pass
        // silently.
        FAIL();
    } catch (const boost::exception& e) {
        // The recorded file, line and function belong to the helper itself, not to throwNull in
        // this file.
        EXPECT_STREQ(*boost::get_error_info<boost::throw_file>(e), "/usr/include/qam/QamException");
        EXPECT_EQ(*boost::get_error_info<boost::throw_line>(e), 44);
        EXPECT_STREQ(*boost::get_error_info<boost::throw_function>(e),
                     "throw_exception<vek::qam::DataEntityNullException>");
    }
}

TEST(ThrowException, KeepsClassThroughFutureContinuation) {
    boost::promise<int> p;
    // The exception thrown in the continuation is stored in f and rethrown by get, and the check
    // needs its concrete class back, not just a base.
    auto f = p.get_future().then([](boost::future<int>) -> int {
        throw_exception(HashMismatchException("type hash mismatch"));
    });
    p.set_value(1);
    EXPECT_THROW(f.get(), HashMismatchException);
}

TEST(Exceptions, MessagesAndCopies) {
    EXPECT_STREQ(QamException().what(), "");
    const TimeoutException t("timeout");
    const TimeoutException copy(t);
    EXPECT_STREQ(copy.what(), "timeout");
    const QamException* bases[] = {&t};
    EXPECT_NE(dynamic_cast<const TimeoutException*>(bases[0]), nullptr);
}

}  // namespace
