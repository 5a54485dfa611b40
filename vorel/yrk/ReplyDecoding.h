#pragma once
// Turns the reply of a command into its result string or into the exception
// its completion code or its qelif exception names.
#include <string>

#include "Vorel.pb.h"
#include "qam/Future.h"
#include "qam/QamException.h"
#include "qelif/yrk/QelExceptionImpl.h"
#include "yrk.pb.h"

namespace vorel::yrk {

// Throws the exception of a non-zero completion code: 7 unhandled remote
// exception, 8 null data entity, 9 type-hash mismatch, any other QamException.
[[noreturn]] void throwCompletionCode(const vek::qam::yrk::rr::ReplyHeader& header);

// The result of a reply whose Return member select() picks.
template <class TRep, class Select>
std::string decodeReply(vek::qam::future<TRep>& replyFuture, Select select) {
    TRep reply = replyFuture.get();  // an exception set by the client core leaves here unchanged
    if (reply.header().code() != 0)
        throwCompletionCode(reply.header());
    const auto& out = select(reply.data());
    if (out.has_exqelexception())
        vek::qam::throw_exception(qelif::yrk::QelExceptionImpl(out.exqelexception()));
    return out.retval();
}

}  // namespace vorel::yrk
