#pragma once
// What every vorel command dispatcher of a YRK server does, whatever its
// interface: check and parse the request, open the server span, install the
// server context, hand the call to the interface-specific part and turn the
// implementation's future into the reply.
#include <climits>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/exception_ptr.hpp>
#include <boost/thread/future.hpp>
#include <log4cplus/loggingmacros.h>
#include <zmq.hpp>

#include "qam/Future.h"
#include "qam/Qam.h"
#include "qam/QamException.h"
#include "qam/rr/ServerContextProvider.h"
#include "qam/rr/ServerContextYrk.h"
#include "qam/rr/YrkRrEntity.h"
#include "qam/rr/YrkServer.h"
#include "qam/rr/detail/YrkReplyRoute.h"
#include "qam/util/Tracing.h"
#include "qam/util/Uninterrupted.h"
#include "qam/util/YrkFrames.h"
#include "qelif/QelException.h"
#include "yrk.pb.h"

namespace vorel::yrk::detail {

// The text of the exception that error holds: its what() for a std::exception,
// "Unknown" for anything else.
std::string exceptionText(const boost::exception_ptr& error);

template <class Intf, class Request, class Reply, class Return>
class CommandDispatcher : public virtual vek::qam::rr::YrkRrEntity,
                          public std::enable_shared_from_this<CommandDispatcher<Intf, Request, Reply, Return>> {
public:
    using Call = std::remove_cvref_t<decltype(std::declval<Request&>().data())>;
    using ReplyHeader = vek::qam::yrk::rr::ReplyHeader;
    using Span = std::shared_ptr<opentelemetry::trace::Span>;

    CommandDispatcher(vek::qam::rr::YrkServer* server, std::shared_ptr<Intf> implementation, const std::string& name,
                      std::shared_ptr<vek::qam::Qam>& qam, const char* interfaceName, std::uint32_t typeHash,
                      int methodCount)
        : server_(server), implementation_(std::move(implementation)), name_(name), qam_(qam),
          interfaceName_(interfaceName), typeHash_(typeHash), methodCount_(methodCount), route_(server) {}

    std::string serviceName() const override { return name_; }

    void processRequest(zmq::socket_t& socket, const std::string& s1, const std::string& s2, const std::string& s3,
                        const vek::qam::yrk::rr::YrkHeader& header) override {
        route_.setServerThread(std::this_thread::get_id());
        if (!vek::qam::util::getSocketHasRcvMore(socket)) {
            sendErrorReply(socket, s1, s2, s3, vek::qam::yrk::rr::BAD_REQUEST, "missing request frame");
            return;
        }
        if (header.has_typehash() && header.typehash() != 0 && header.typehash() != typeHash_) {
            sendErrorReply(socket, s1, s2, s3, vek::qam::yrk::rr::TYPE_HASH_MISMATCH, "type hash mismatch");
            return;
        }
        // Shared: entity arguments view their part of it in place and keep it
        // alive for an implementation that holds them past the call.
        auto request = std::make_shared<Request>();
        zmq::message_t message;
        if (!vek::qam::util::recvUninterrupted(socket, message, zmq::recv_flags::none)) {
            return;
        }
        // Parsed in full, required fields at every depth included; a bad
        // request is answered, not logged.
        if (message.size() > static_cast<std::size_t>(INT_MAX) ||
            !request->ParsePartialFromArray(message.data(), static_cast<int>(message.size())) ||
            !request->IsInitialized()) {
            sendErrorReply(socket, s1, s2, s3, vek::qam::yrk::rr::BAD_REQUEST,
                           "Invalid Request: Request parsing failed");
            return;
        }
        Call& call = *request->mutable_data();
        const int method = static_cast<int>(call.request_case());
        if (method < 1 || method > methodCount_) {
            sendErrorReply(socket, s1, s2, s3, vek::qam::yrk::rr::NO_SUCH_METHOD, nullptr);
            return;
        }
        Dispatch dispatch{socket, s1, s2, s3, header, request, {}};
        std::string failure;
        try {
            this->dispatch(dispatch, call);
            return;
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            if (!std::current_exception())
                throw;  // a forced unwind (the thread is being ended) must go on
            failure = "Unknown";
        }
        // The implementation (or what surrounds its call) failed instead of
        // returning a future: the caller still gets an answer.
        endSpan(dispatch.span);
        sendErrorReply(socket, s1, s2, s3, vek::qam::yrk::rr::UNHANDLED_EXCEPTION, failure.c_str());
    }

    void sendUnhandledExceptionReply(zmq::socket_t& socket, const std::string& s1, const std::string& s2,
                                     const std::string& s3, boost::exception_ptr error) {
        sendErrorReply(socket, s1, s2, s3, vek::qam::yrk::rr::UNHANDLED_EXCEPTION, exceptionText(error).c_str());
    }

protected:
    // One request that passed the checks.
    struct Dispatch {
        zmq::socket_t& socket;
        const std::string& s1;
        const std::string& s2;
        const std::string& s3;
        const vek::qam::yrk::rr::YrkHeader& header;
        std::shared_ptr<Request> request;
        Span span;
    };

    // Calls the method that call selects (1 to methodCount) on the
    // implementation: begin(), convert the argument, attach().
    virtual void dispatch(Dispatch& d, Call& call) = 0;

    Intf& implementation() const { return *implementation_; }

    // Opens the server span when the request carries a trace context and
    // installs the request's server context on this thread.
    void begin(Dispatch& d, const char* operation) {
        if (d.header.has_tracecontext()) {
            d.span = vek::qam::util::tracing::createSpan(interfaceName_, operation, d.header.tracecontext(),
                                                          opentelemetry::trace::SpanKind::kServer);
            if (auto scopes = vek::qam::util::tracing::ScopeManagerFactory::getScopeManager()) {
                scopes->activate(d.span);
            }
        }
        std::unique_ptr<vek::qam::rr::ServerContext<std::string>> context(
            new vek::qam::rr::ServerContextYrk<std::string>(qam_));
        vek::qam::rr::ServerContextProvider::setInstance(context);
    }

    // Attaches the reply continuation of the method whose output message is
    // Out and whose member of the return message Set selects.
    template <class Out, Out* (Return::*Set)()>
    void attach(Dispatch& d, vek::qam::future<std::string>&& result) {
        if (!result.valid()) {
            throw vek::qam::QamException("The implementation returned no future");
        }
        if (result.is_ready()) {
            // Where the continuation would go (this, the server's thread)
            // the reply goes at once, without a continuation's shared state,
            // executor job and copies of the routing frames.
            reply<Out, Set>(d.socket, d.s1, d.s2, d.s3, d.span, result);
            return;
        }
        result.then(route_, Continuation<Out, Set>{this->shared_from_this(), &d.socket, d.s1, d.s2, d.s3, d.span});
    }

private:
    // Keeps the dispatcher (and through it the way to the socket) until it has run.
    template <class Out, Out* (Return::*Set)()>
    struct Continuation {
        std::shared_ptr<CommandDispatcher> dispatcher;
        zmq::socket_t* socket;
        std::string s1, s2, s3;
        Span span;

        void operator()(vek::qam::future<std::string> result) {
            dispatcher->template reply<Out, Set>(*socket, s1, s2, s3, span, result);
        }
    };

    static void endSpan(Span& span) {
        if (span) {
            span->End();
        }
    }

    template <class Out, Out* (Return::*Set)()>
    void reply(zmq::socket_t& socket, const std::string& s1, const std::string& s2, const std::string& s3,
               Span& span, vek::qam::future<std::string>& result) noexcept {
        if (!route_.server()) {
            // The server is being torn down: nobody can send the reply.
            endSpan(span);
            return;
        }
        try {
            if (result.has_value()) {
                Reply& message = scratch();
                completed<Out, Set>(message).set_retval(result.get());
                endSpan(span);
                send(socket, s1, s2, s3, message);
                return;
            }
            boost::exception_ptr error = result.get_exception_ptr();
            try {
                boost::rethrow_exception(error);
            } catch (const qelif::QelException& e) {
                Reply& message = scratch();
                completed<Out, Set>(message).mutable_exqelexception()->set_description(e.getDesc());
                endSpan(span);
                send(socket, s1, s2, s3, message);
            } catch (const boost::broken_promise& e) {
                endSpan(span);
                LOG4CPLUS_ERROR(logger, e.what());
                sendErrorReply(socket, s1, s2, s3, vek::qam::yrk::rr::UNHANDLED_EXCEPTION, e.what());
            } catch (...) {
                if (!std::current_exception())
                    throw;  // a forced unwind (the thread is being ended) must go on
                endSpan(span);
                sendUnhandledExceptionReply(socket, s1, s2, s3, error);
            }
        } catch (const std::exception& e) {
            replyFailed(socket, s1, s2, s3, span, e.what());
        } catch (...) {
            replyFailed(socket, s1, s2, s3, span, "Unknown");
        }
    }

    // The reply could not be built or sent: tell the caller so, if even that
    // is possible.
    void replyFailed(zmq::socket_t& socket, const std::string& s1, const std::string& s2, const std::string& s3,
                     Span& span, const std::string& text) noexcept {
        endSpan(span);
        const std::string message = "Failed to send reply: " + text;
        try {
            sendErrorReply(socket, s1, s2, s3, vek::qam::yrk::rr::UNHANDLED_EXCEPTION, message.c_str());
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger, message << "; " << e.what());
        } catch (...) {
            LOG4CPLUS_ERROR(logger, message);
        }
    }

    void sendErrorReply(zmq::socket_t& socket, const std::string& s1, const std::string& s2, const std::string& s3,
                        vek::qam::yrk::rr::CompletionCode code, const char* text) {
        Reply& message = scratch();
        message.clear_data();
        ReplyHeader& header = *message.mutable_header();
        header.set_code(code);
        if (text) {
            header.set_message(text);
        }
        send(socket, s1, s2, s3, message);
    }

    // Replies are built on the server's thread, one at a time: in a message
    // (and a buffer) kept per thread, whose parts are cleared, not freed,
    // between replies.
    static Reply& scratch() {
        thread_local Reply message;
        message.clear_header();
        return message;
    }

    // The header and output message of a completed reply; the output
    // message of the last reply is reused when it is the same method's.
    template <class Out, Out* (Return::*Set)()>
    static Out& completed(Reply& message) {
        message.mutable_header()->set_code(vek::qam::yrk::rr::COMPLETED);
        Out& out = *(message.mutable_data()->*Set)();
        out.Clear();
        return out;
    }

    void send(zmq::socket_t& socket, const std::string& s1, const std::string& s2, const std::string& s3,
              Reply& message) {
        thread_local std::string bytes;
        bytes.clear();
        if (!message.AppendToString(&bytes)) {
            throw vek::qam::QamException("The reply does not serialise");
        }
        // A large reply's memory is not kept for the small ones after it.
        struct Trim {
            Reply& message;
            ~Trim() {
                if (bytes.capacity() > kKeptReplyBytes) {
                    std::string().swap(bytes);
                    message.clear_data();
                }
            }
        } trim{message};
        server_->sendReply(socket, s1, s2, s3, bytes);
    }

    static constexpr std::size_t kKeptReplyBytes = 64 * 1024;

    vek::qam::rr::YrkServer* const server_;
    const std::shared_ptr<Intf> implementation_;
    const std::string name_;
    std::shared_ptr<vek::qam::Qam>& qam_;
    const char* const interfaceName_;
    const std::uint32_t typeHash_;
    const int methodCount_;
    vek::qam::rr::detail::YrkReplyRoute route_;
};

}  // namespace vorel::yrk::detail
