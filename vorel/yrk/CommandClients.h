/*
 * Builds the YRK client classes of every command interface from the command table, and binds each
 * asynchronous interface to its type hash. An asynchronous call fills the method's input message
 * according to its argument kind and wraps it in the interface's request. It then starts a client
 * span and hands both to sendRequest, with a continuation that decodes the method's member of the
 * reply. The synchronous class owns an asynchronous one and forwards each call to it. It then
 * waits on the returned future through awaitReply, bounded by the reply-time QoS and optionally
 * broken up by a check installed with checkWaitsWith.
 */
#pragma once
// The asynchronous and synchronous YRK clients of the seven vorel command
// interfaces, generated from the command table.
//
//   vorel::yrk::<I>AsyncImpl<vorel::<I>Async>  sends each call as a request and
//       decodes the reply on the client's continuation thread;
//   vorel::yrk::<I>SyncImpl                    waits for that result, bounded by
//       the reply-time QoS.
// (<I> is AltCmds, AzCmds, ...)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/chrono.hpp>

#include "Vorel.pb.h"
#include "qam/Future.h"
#include "qam/QamException.h"
#include "qam/YrkQam.h"
#include "qam/rr/CheckedWaits.h"
#include "qam/rr/ClientAsync.h"
#include "qam/rr/detail/InterfaceTypeHash.h"
#include "qam/rr/qos/QoS.h"
#include "qam/util/Properties.h"
#include "qam/util/SpinPause.h"
#include "qam/util/Tracing.h"
#include "vorel/CommandCatalog.h"
#include "vorel/CommandInterfaces.h"
#include "vorel/yrk/CommandArguments.h"
#include "vorel/yrk/ReplyDecoding.h"

// Binds each asynchronous interface type to the hash value given in its command-table entry.
#define VOREL_CLIENT_TYPE_HASH(I, Hash, Methods)                \
    template <>                                                 \
    struct vek::qam::rr::detail::InterfaceTypeHash<::vorel::I##Async> { \
        static constexpr std::uint32_t value = Hash;            \
    };
VOREL_COMMAND_INTERFACES(VOREL_CLIENT_TYPE_HASH)
#undef VOREL_CLIENT_TYPE_HASH

namespace vorel::yrk {

using ClientQosList = std::vector<std::shared_ptr<vek::qam::rr::qos::QoS>>;

// How a method's argument goes into its input message `in`.
#define VOREL_FILL_NONE(in, Type, field, fieldLower)
// Plain values and strings go straight to the generated setter, with no checking at this point.
#define VOREL_FILL_VALUE(in, Type, field, fieldLower) in->set_##fieldLower(field);
#define VOREL_FILL_STRING(in, Type, field, fieldLower) in->set_##fieldLower(field);
// The number is checked against the wire type's generated _IsValid before it is set. An
// out-of-range value throws a QamException while the request is being built, so nothing is sent.
#define VOREL_FILL_ENUM(in, Type, field, fieldLower)                                                  \
    in->set_##fieldLower(checkedEnum<generated::yrk::vorel::Type>(                                   \
        field, generated::yrk::vorel::Type##_IsValid, #Type));
// The entity is copied into the mutable sub-message. A null pointer throws DataEntityNullException
// with the text that VOREL_NULL_ARGUMENT_TEXT gives for the parameter.
#define VOREL_FILL_ENTITY(in, Type, field, fieldLower) \
    fillEntityArgument(in->mutable_##fieldLower(), field, VOREL_NULL_ARGUMENT_TEXT(field));

// The input message stays owned by a unique_ptr while it is filled, so a throw from the fill step,
// such as a bad enum or a null entity, frees it. Only after filling is it released into the
// request's member of the same name. The continuation reads the reply's return data through that
// same member, and decodeReply turns it into the string result of the future.
#define VOREL_ASYNC_CLIENT_METHOD(I, N, M, member, Kind, Type, field, fieldLower)                          \
    ::vek::qam::future<std::string> M(VOREL_PARAM(Kind, Type, field)) override {                          \
        generated::yrk::vorel::I##_Request request;                                                       \
        auto in = std::make_unique<generated::yrk::vorel::I##_##M##_In>();                                \
        VOREL_FILL_##Kind(in, Type, field, fieldLower)                                                    \
        request.mutable_data()->set_allocated_##member(in.release());                                    \
        auto span = ::vek::qam::util::tracing::startSpan(                                                 \
            #I, #M, {{"rpc.system.name", std::string("grpc")}, {"rpc.method", std::string(#I "." #M)}}, false); \
        return this->sendRequest(request, span, [](::vek::qam::future<generated::yrk::vorel::I##_Reply> reply) { \
            return decodeReply(reply, [](const generated::yrk::vorel::I##_Return& data) -> const auto& {        \
                return data.member();                                                                     \
            });                                                                                           \
        });                                                                                               \
    }

// Declares the asynchronous client template of one interface. It inherits virtually from both
// ClientAsyncImpl, which provides sendRequest, and the interface Intf. It adds one override per
// method in the table, and its constructor passes everything on to ClientAsyncImpl.
#define VOREL_DECLARE_ASYNC_CLIENT(I, Hash, Methods)                                                        \
    template <class Intf>                                                                                   \
    class I##AsyncImpl : public virtual ::vek::qam::rr::ClientAsyncImpl<Intf, generated::yrk::vorel::I##_Request, \
                                                                          generated::yrk::vorel::I##_Reply>,  \
                         public virtual Intf {                                                              \
    public:                                                                                                 \
        using Client = ::vek::qam::rr::ClientAsyncImpl<Intf, generated::yrk::vorel::I##_Request,            \
                                                        generated::yrk::vorel::I##_Reply>;                  \
        I##AsyncImpl(const ::vek::qam::Uri& uri, const ClientQosList& qos,                                  \
                     const ::vek::qam::Qam::Properties& properties,                                         \
                     const std::shared_ptr<::vek::qam::YrkQam>& yrkQam)                                     \
            : Client(uri, qos, properties, yrkQam) {}                                                       \
        ~I##AsyncImpl() override = default;                                                                 \
        Methods(VOREL_ASYNC_CLIENT_METHOD)                                                                  \
    };

// Expands one asynchronous client template per command interface.
VOREL_COMMAND_INTERFACES(VOREL_DECLARE_ASYNC_CLIENT)

// The synchronous wait of a reply time in milliseconds, kept within what the
// steady clock can add without overflowing (about a century).
inline boost::chrono::milliseconds syncWaitBound(long replyTimeMs) {
    // A hundred years in milliseconds is 100 * 365 * 24 * 3600 * 1000 = 3,153,600,000,000, which
    // needs a 64-bit long. A larger reply time is clamped to this, so that adding it to a
    // steady-clock time point stays in range.
    constexpr long kMaxMs = 100L * 365 * 24 * 3600 * 1000;
    // A negative reply time passes through unchanged, and awaitReply's loop then clamps the
    // remaining time to a zero-length wait.
    return boost::chrono::milliseconds(std::min(replyTimeMs, kMaxMs));
}

// Waits up to wait for result. A reply usually comes within a fraction of a
// millisecond: the caller watches for it that long before it sleeps, which
// spares it a wake-up, but never past its own limit. With a check (see
// CheckedWaits) the sleep goes in slices, and the check runs between them.
inline bool awaitReply(::vek::qam::future<std::string>& result, boost::chrono::milliseconds wait,
                       const std::function<void()>& check = {}) {
    // This is how long to watch for a fast reply before blocking.
    constexpr auto kWatch = std::chrono::microseconds(300);
    // A single start time serves both the watch and the blocking phase, so time spent watching
    // counts toward the total limit.
    const auto start = std::chrono::steady_clock::now();
    // The millisecond count is carried into a std::chrono duration so that it can be combined with
    // steady_clock durations.
    const auto limit = std::chrono::milliseconds(wait.count());
    // The watch is capped by the limit: a 0 ms wait watches for no time, while a 100 ms wait
    // watches for the full 300 µs.
    const auto watched = std::min<std::chrono::steady_clock::duration>(kWatch, limit);
    // A true result means the future was reported ready before the watch deadline, so no blocking
    // wait is needed.
    if (::vek::qam::util::watchUntil(start + watched, [&] { return result.is_ready(); }))
        return true;
    // Each pass blocks for either one slice or the whole remainder.
    for (;;) {
        // The remainder is recomputed from start on each pass, so the time spent in watching and
        // in check() is charged against the limit.
        const auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(limit - (std::chrono::steady_clock::now() - start));
        // A pass is the last one when no check is installed, so that one wait covers the whole
        // remainder, or when no more than one slice is left.
        const bool last = !check || left <= ::vek::qam::rr::checkedWaitSlice;
        // Otherwise exactly one checkedWaitSlice is waited, and the check runs after it.
        const auto slice = last ? left : std::chrono::nanoseconds(::vek::qam::rr::checkedWaitSlice);
        // A remainder that became negative is clamped to a zero-length wait, which still reports a
        // reply that is already there.
        if (result.wait_for(boost::chrono::nanoseconds(std::max<std::int64_t>(0, slice.count()))) ==
            boost::future_status::ready)
            return true;
        // The final wait ran out without a reply, and the sync method turns this false into a
        // TimeoutException.
        if (last)
            return false;
        // The check runs only between slices and never after the last one. An exception it throws
        // leaves awaitReply and reaches the caller of the sync method.
        check();
    }
}

// Each sync method starts the matching async call, then either returns its string or throws
// TimeoutException("timeout"). result.get() rethrows any exception the async decoding stored in
// the future. On a timeout the future is simply dropped, and nothing here cancels the request.
#define VOREL_SYNC_CLIENT_METHOD(I, N, M, member, Kind, Type, field, fieldLower)                 \
    std::string M(VOREL_PARAM(Kind, Type, field)) override {                                    \
        ::vek::qam::future<std::string> result = asyncClient.M(VOREL_ARG(Kind, field));         \
        if (awaitReply(result, replyWait, waitCheck))                                           \
            return result.get();                                                                \
        throw ::vek::qam::TimeoutException("timeout");                                          \
    }

// The sync client owns an async client of the same interface by value and forwards getQam, close,
// asyncConnect and listener registration to it. replyWait is computed once at construction from
// the reply-time QoS, which relies on replyTimeoutMs being declared, and so initialised, before
// it. waitCheck starts empty, which makes each wait a single blocking wait after the watch.
#define VOREL_DECLARE_SYNC_CLIENT(I, Hash, Methods)                                                       \
    class I##SyncImpl : public virtual ::vorel::I##Sync, public ::vek::qam::rr::CheckedWaits {            \
    public:                                                                                               \
        I##SyncImpl(const ::vek::qam::Uri& uri, const ClientQosList& qos,                                 \
                    const ::vek::qam::Qam::Properties& properties,                                        \
                    const std::shared_ptr<::vek::qam::YrkQam>& yrkQam)                                    \
            : asyncClient(uri, qos, properties, yrkQam),                                                  \
              replyTimeoutMs(::vek::qam::util::getReplyTimeQoS(qos)),                                     \
              replyWait(syncWaitBound(replyTimeoutMs)) {}                                                 \
        ~I##SyncImpl() override = default;                                                                \
        Methods(VOREL_SYNC_CLIENT_METHOD)                                                                 \
        std::shared_ptr<::vek::qam::Qam> getQam() const override { return asyncClient.getQam(); }        \
        void close() override { asyncClient.close(); }                                                    \
        ::vek::qam::future<void> asyncConnect() override { return asyncClient.asyncConnect(); }           \
        ::vek::qam::rr::ListenerRegistration registerConnectionListener(                                  \
            std::function<void(bool)> listener) override {                                                \
            return asyncClient.registerConnectionListener(std::move(listener));                           \
        }                                                                                                 \
        void checkWaitsWith(std::function<void()> check) override { waitCheck = std::move(check); }      \
                                                                                                          \
    private:                                                                                              \
        I##AsyncImpl<::vorel::I##Async> asyncClient;                                                      \
        std::int64_t replyTimeoutMs;                                                                      \
        boost::chrono::milliseconds replyWait;                                                            \
        std::function<void()> waitCheck;                                                                  \
    };

// Expands one sync client class per command-table entry; all the helper macros are then undefined
// so they do not leak into files that include this header.
VOREL_COMMAND_INTERFACES(VOREL_DECLARE_SYNC_CLIENT)

#undef VOREL_DECLARE_SYNC_CLIENT
#undef VOREL_SYNC_CLIENT_METHOD
#undef VOREL_DECLARE_ASYNC_CLIENT
#undef VOREL_ASYNC_CLIENT_METHOD
#undef VOREL_FILL_NONE
#undef VOREL_FILL_VALUE
#undef VOREL_FILL_STRING
#undef VOREL_FILL_ENUM
#undef VOREL_FILL_ENTITY

}  // namespace vorel::yrk
