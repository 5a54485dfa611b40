// The client core and its public wrapper against the YRK core, with a raw
// ROUTER in place of the server.
#include <exception>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "qam/testing/FreePort.h"
#include "RouterStub.h"
#include "opentelemetry/trace/Span.h"
#include "qam/QamException.h"
#include "qam/testing/LogCapture.h"
#include "qam/testing/SignalStorm.h"
#include "qam/rr/detail/ReplyFrame.h"
#include "qam/rr/detail/RequestFrame.h"

namespace {

using namespace std::chrono_literals;
using namespace rrtest;
using vek::qam::IllegalStateException;
using vek::qam::QamException;
using vek::qam::TimeoutException;
using vek::qam::testing::LogCapture;

// Logger name that every log check below reads from.
const char* kLogger = "zoc.qam.yrk.client";

using vek::qam::testing::freePort;

// A ROUTER bound at the port (retrying while the port is being released).
zmq::socket_t bindRouter(zmq::context_t& context, const std::string& port) {
    // Linger 0 so that closing this socket in a test never waits on queued messages.
    zmq::socket_t server(context, zmq::socket_type::router);
    server.set(zmq::sockopt::linger, 0);
    // Retries every 20 ms and rethrows on the 51st failure, about one second in all, because a
    // port just released may not yet be bindable.
    for (int attempt = 0;; ++attempt) {
        try {
            server.bind("tcp://127.0.0.1:" + port);
            return server;
        } catch (const zmq::error_t&) {
            if (attempt == 50)
                throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

// Fixture with one YrkQam core, one ZeroMQ context and a RouterStub bound to a fresh port for each
// test. makeClient builds a public Client for stub.uri() with optional properties and QoS.
class ClientCore : public ::testing::Test {
protected:
    std::unique_ptr<Client> makeClient(vek::qam::Qam::Properties properties = {},
                                       std::vector<std::shared_ptr<vek::qam::rr::qos::QoS>> qos = {}) {
        return std::make_unique<Client>(vek::qam::Uri(stub.uri()), qos, properties, qam);
    }

    // The text of the exception a future ends with.
    template <class F>
    static std::string failureOf(F& future) {
        // Returns the exception's text, or 'no failure' if get() returns normally. get() blocks
        // until the future is ready.
        try {
            future.get();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no failure";
    }

    // Continuation shared by several tests: it returns the echo retval. If the reply future
    // failed, get() rethrows and the resulting future carries that failure.
    static std::string decode(vek::qam::future<Reply> reply) { return reply.get().data().echo().retval(); }

    // Members are initialized in declaration order, and stub binds a socket in context, so context
    // must stay declared before stub.
    std::shared_ptr<vek::qam::YrkQam> qam = vek::qam::YrkQam::create();
    zmq::context_t context;
    RouterStub stub{context};
};

// Two rounds on one client. The first has no span and the second has one, so the header's trace
// context is checked both absent and present. Sample sequence ids start at 0 and rise by one per
// request.
TEST_F(ClientCore, RequestsCarryFramingIdsTypeHashAndTraceContext) {
    LogCapture logs;
    auto client = makeClient();
    for (int id = 0; id < 2; ++id) {
        auto request = echoRequest("hello");
        std::shared_ptr<opentelemetry::trace::Span> span;
        if (id == 1)
            span = vek::qam::util::tracing::startSpan("Test", "Echo", {}, true);
        auto reply = client->sendRequest(request, span);
        // sendRequest fills in the header of the caller's own request object, as this check on the
        // caller's copy shows.
        EXPECT_TRUE(request.has_header());
        auto received = stub.receive();
        ASSERT_TRUE(received);
        // Frame 0 is derived from the hash of the URI path '/svc'.
        EXPECT_EQ(received->frame0, vek::qam::util::createFrame0(vek::qam::util::topicNameHash("/svc")));
        EXPECT_EQ(received->header.sampleseq(), static_cast<std::uint32_t>(id));
        EXPECT_EQ(received->header.typehash(), kTestTypeHash);
        EXPECT_EQ(received->header.has_tracecontext(), span != nullptr);
        if (span) {
            EXPECT_EQ(received->header.tracecontext(), vek::qam::util::tracing::serializeSpan(span));
        }
        EXPECT_TRUE(received->request.has_header());
        EXPECT_EQ(received->request.data().echo().text(), "hello");
        stub.reply(*received, "answer " + std::to_string(id));
        ASSERT_EQ(reply.wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
        EXPECT_EQ(reply.get().data().echo().retval(), "answer " + std::to_string(id));
    }
    // The constructor's log line includes the topic hash, frame 0 in hex and the call timeout. The
    // timeout is 2147483647 because neither a property nor a ReplyTime was given.
    const std::uint32_t hash = vek::qam::util::topicNameHash("/svc");
    const std::string frame0 = vek::qam::util::createFrame0(hash);
    // The expected texts follow the client's life: construction, registration with the core, the
    // REGISTERED and POLLER_READABLE events, and the version check when a reply is read.
    for (const std::string& text : {
             std::string("ClientAsyncImpl topicName:/svc topicIdHash:") + std::to_string(hash) +
                 " topicIdFrame:" + vek::qam::util::hexStr(frame0) + "Call timeout in milliseconds:2147483647",
             std::string("Register ClientAsyncImpl with QAM "),
             std::string("REGISTERED event received for ClientAsync "),
             std::string("POLLER_READABLE event received for ClientAsync "),
             "Yrk ClientAsync: Got topicId = " + std::to_string(hash) + " version=" +
                 std::to_string(vek::qam::YrkQam::YRK_VERSION),
         })
        EXPECT_TRUE(logs.contains(kLogger, text)) << text;
}

// Replies are sent in reverse order (2, 1, 0), yet each future must get the reply to its own
// request. Every continuation must report the same thread id, and that id must differ from the
// test thread's.
TEST_F(ClientCore, ContinuationsRunInOrderOnTheContinuationThread) {
    auto client = makeClient();
    std::vector<vek::qam::future<std::string>> results;
    std::vector<Received> received;
    for (int i = 0; i < 3; ++i) {
        auto request = echoRequest("x");
        // The continuation appends the id of the thread it runs on, which the checks below compare
        // across all results.
        results.push_back(client->sendRequest(request, nullptr, [](vek::qam::future<Reply> reply) {
            std::ostringstream where;
            where << std::this_thread::get_id();
            return reply.get().data().echo().retval() + "@" + where.str();
        }));
        // Each request is received before the next one is sent, so received[i] belongs to
        // results[i].
        received.push_back(*stub.receive());
    }
    for (int i = 2; i >= 0; --i)
        stub.reply(received[i], std::to_string(i));
    std::string thread;
    for (int i = 0; i < 3; ++i) {
        std::string value = results[i].get();
        auto at = value.find('@');
        EXPECT_EQ(value.substr(0, at), std::to_string(i));
        if (thread.empty())
            thread = value.substr(at + 1);
        EXPECT_EQ(value.substr(at + 1), thread) << "every continuation runs on the one continuation thread";
    }
    std::ostringstream self;
    self << std::this_thread::get_id();
    EXPECT_NE(thread, self.str());
}

// Each malformed reply goes to the first request's routing identity. After each one the request
// must still be pending, so the well-formed reply at the end can settle it.
TEST_F(ClientCore, DefectiveRepliesAreLoggedAndDroppedAndTheRequestStaysPending) {
    LogCapture logs;
    auto client = makeClient();
    auto request = echoRequest("x");
    auto reply = client->sendRequest(request, nullptr);
    auto r = stub.receive();
    ASSERT_TRUE(r);
    // A valid header with the pending request's id, so that each case breaks only the part it is
    // testing.
    const std::string header = RouterStub::headerFrame(r->header.sampleseq());
    // A header with a typehash but no sampleseq, used to reach the missing-sequence check.
    vek::qam::yrk::rr::YrkHeader noSeq;
    noSeq.set_typehash(1);
    struct Case {
        const char* name;
        std::vector<std::string> frames;
        const char* log;
    } cases[] = {
        {"short frame 0", {r->frame0.substr(0, 7), header, "x"}, "ClientAsync: expecting topic id frame to be at least 8 bytes "},
        {"frame 0 alone", {r->frame0}, "Malformed message received, missing frames."},
        {"bad header", {r->frame0, "\xff\xff\xff", "x"}, "Parsing yrkHeader failed for ASyncClient socket"},
        {"frames 0 and 1 alone", {r->frame0, header}, "Malformed message received, missing frames."},
        {"no sample seq", {r->frame0, noSeq.SerializeAsString(), "x"}, "Malformed header received (missing sample seq)."},
        {"unknown reply", {r->frame0, header, "\x0a\x03\x08\x63\x10"}, "Reply not recognized for ASyncClient socket. Ignoring reply!"},
    };
    // Logs are cleared for each case and polled for up to 2 s (200 times 10 ms), because the event
    // thread handles the frames asynchronously.
    for (const auto& c : cases) {
        logs.clear();
        stub.sendFrames(r->identity, c.frames);
        for (int i = 0; i < 200 && !logs.contains(kLogger, c.log); ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(logs.contains(kLogger, c.log)) << c.name;
        // A zero-length wait checks without blocking that the reply future has not been settled.
        EXPECT_EQ(reply.wait_for(boost::chrono::milliseconds(0)), boost::future_status::timeout) << c.name;
    }
    // A reply with extra frames: the extra ones go, the next reply still reads.
    stub.sendFrames(r->identity, {r->frame0, header, RouterStub::replyFrame(0, "ok"), "extra", "more"});
    // get() returns only once the well-formed reply is read, which shows the broken replies left
    // the request pending.
    EXPECT_EQ(reply.get().data().echo().retval(), "ok");
    auto request2 = echoRequest("y");
    auto reply2 = client->sendRequest(request2, nullptr);
    auto r2 = stub.receive();
    ASSERT_TRUE(r2);
    // A bare reply header settles the request with that header.
    vek::qam::yrk::rr::ReplyHeader bare;
    // A ReplyHeader is serialized alone where a Reply would go. The client still delivers it, with
    // code 7 and no data, instead of dropping it as unrecognized.
    bare.set_code(vek::qam::yrk::rr::UNHANDLED_EXCEPTION);
    bare.set_message("boom");
    stub.sendFrames(r2->identity, {r2->frame0, RouterStub::headerFrame(r2->header.sampleseq()), bare.SerializeAsString()});
    Reply got = reply2.get();
    EXPECT_EQ(got.header().code(), 7);
    EXPECT_EQ(got.header().message(), "boom");
    EXPECT_FALSE(got.has_data());
}

// Both requests are pending when a reply arrives whose frame 0 differs in the version bytes. The
// client fails every pending request with 'Client disconnected' but still works for the next
// request.
TEST_F(ClientCore, VersionMismatchFailsEveryPendingRequestButKeepsTheClient) {
    LogCapture logs;
    auto client = makeClient();
    auto a = echoRequest("a"), b = echoRequest("b");
    auto first = client->sendRequest(a, nullptr);
    auto second = client->sendRequest(b, nullptr);
    auto r = stub.receive();
    // The second request is received only to make sure both are pending. Its content is not
    // checked.
    ASSERT_TRUE(stub.receive());
    std::string frame0 = r->frame0;
    frame0[4] = static_cast<char>(frame0[4] + 1);  // the version bytes
    // Header id 0 names only the first request, yet the version mismatch fails both.
    stub.sendFrames(r->identity, {frame0, RouterStub::headerFrame(0), RouterStub::replyFrame(0, "late")});
    EXPECT_EQ(failureOf(first), "Client disconnected");
    EXPECT_EQ(failureOf(second), "Client disconnected");
    EXPECT_TRUE(logs.contains(kLogger, "Yrk ClientAsync: VERSION MISMATCH!!!!!"));

    auto c = echoRequest("c");
    auto third = client->sendRequest(c, nullptr);
    auto r3 = stub.receive();
    ASSERT_TRUE(r3);
    stub.reply(*r3, "fine");
    EXPECT_EQ(third.get().data().echo().retval(), "fine");
}

// Row of the end-to-end timeout test. atLeast and atMost bound the time from just before sending
// until the timeout is reported.
struct TimeoutCase {
    const char* name;
    const char* property;
    long replyTimeMs;  // negative: no reply-time entry
    std::chrono::milliseconds atLeast, atMost;
};

TEST_F(ClientCore, RequestsWithoutReplyFailWithTimeoutAfterTheCallTimeout) {
    const TimeoutCase cases[] = {
        {"property of 1 s", "1", -1, 1000ms, 2800ms},
        {"reply time wins over the property", "30", 200, 200ms, 1800ms},
    };
    for (const auto& c : cases) {
        std::vector<std::shared_ptr<vek::qam::rr::qos::QoS>> qos;
        // A replyTimeMs of -1 leaves the QoS list empty, so only the property applies.
        if (c.replyTimeMs >= 0)
            qos.push_back(std::make_shared<vek::qam::rr::qos::ReplyTime>(std::chrono::milliseconds(c.replyTimeMs)));
        // In the second row ReplyTime is 200 ms and the property is 30 s. The 200 ms takes
        // precedence, so the upper bound of 1800 ms would fail if the property were used.
        auto client = makeClient({{"yrk.rr.callTimeoutSec", c.property}}, qos);
        auto request = echoRequest("x");
        auto start = std::chrono::steady_clock::now();
        auto reply = client->sendRequest(request, nullptr);
        auto r = stub.receive();
        ASSERT_TRUE(r) << c.name;
        try {
            reply.get();
            ADD_FAILURE() << c.name << ": no timeout";
        } catch (const TimeoutException& e) {
            // The future ends with a TimeoutException whose text is exactly 'timeout'.
            EXPECT_STREQ(e.what(), "timeout") << c.name;
        }
        // atMost leaves about 1.6 to 1.8 s beyond the timeout for the expiry to be noticed and
        // reported.
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, c.atLeast) << c.name;
        EXPECT_LE(waited, c.atMost) << c.name;
        stub.reply(*r, "too late");  // dropped: nobody waits any more
    }
}

// close() must settle every pending future and run its continuation before it returns. It also
// logs how many plain requests and how many requests with observers it cancelled.
TEST_F(ClientCore, CloseFailsPendingRequestsBeforeTheContinuationThreadStops) {
    LogCapture logs;
    auto client = makeClient();
    std::vector<vek::qam::future<std::string>> results;
    for (int i = 0; i < 2; ++i) {
        auto request = echoRequest("x");
        results.push_back(client->sendRequest(request, nullptr, &ClientCore::decode));
        ASSERT_TRUE(stub.receive());
    }
    client->close();
    for (auto& result : results) {
        ASSERT_TRUE(result.is_ready()) << "continuations have run when close returns";
        EXPECT_EQ(failureOf(result), "Client disconnected");
    }
    EXPECT_TRUE(logs.contains(kLogger, "Cancel 2 pending requests. "));
    EXPECT_TRUE(logs.contains(kLogger, "Cancel 0 pending requests with observers"));

    logs.clear();
    auto request = echoRequest("x");
    try {
        // After close, sendRequest throws IllegalStateException at once and logs the same text.
        client->sendRequest(request, nullptr);
        ADD_FAILURE() << "a closed client sent a request";
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "ClientAsync closed");
    }
    EXPECT_TRUE(logs.contains(kLogger, "ClientAsync closed"));
    // asyncConnect and listener registration are refused in the same way after close.
    EXPECT_THROW(client->asyncConnect(), IllegalStateException);
    EXPECT_THROW(client->registerConnectionListener([](bool) {}), IllegalStateException);
    client->close();  // a second close does nothing
}

// The continuation runs on the client's own continuation executor and closes or destroys the
// client from there. done must be set within 5 s, which would not happen if close or the
// destructor waited for the thread they are running on.
TEST_F(ClientCore, ClosingOrDestroyingOnTheContinuationThreadDoesNotDeadlock) {
    for (bool destroy : {false, true}) {
        auto client = makeClient();
        auto request = echoRequest("x");
        std::promise<void> done;
        // The close case calls through a raw pointer taken beforehand. The destroy case resets the
        // unique_ptr itself from inside the continuation.
        Client* raw = client.get();
        auto reply = client->sendRequest(request, nullptr);
        auto continued = reply.then(client->continuationExecutorForTest(), [&](vek::qam::future<Reply>) {
            if (destroy)
                client.reset();
            else
                raw->close();
            done.set_value();
        });
        auto r = stub.receive();
        ASSERT_TRUE(r);
        stub.reply(*r, "x");
        ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready) << (destroy ? "destroy" : "close");
    }
}

TEST_F(ClientCore, ConcurrentCallersSendEveryRequestWholeAndOnceWhileRepliesAreRead) {
    // Callers' threads send on the DEALER the core's event thread reads
    // replies from: the three frames of one request must never mix with
    // another's, and the replies that come meanwhile must all be read.
    constexpr int kThreads = 4, kPerThread = 300, kTotal = kThreads * kPerThread;
    auto client = makeClient();
    // The server keeps reading while serving is set or until all kTotal ids have arrived. It
    // checks that each message has exactly four frames that parse and that no sample id repeats.
    std::atomic<bool> serving{true};
    std::vector<std::string> malformed;
    std::map<std::uint32_t, std::string> texts;  // request id -> text
    std::thread server([&] {
        // A 100 ms receive timeout lets the loop check serving regularly instead of blocking for
        // good.
        stub.router.set(zmq::sockopt::rcvtimeo, 100);
        std::vector<zmq::message_t> frames;
        while (serving || texts.size() < static_cast<std::size_t>(kTotal)) {
            frames.clear();
            zmq::message_t frame;
            if (!stub.router.recv(frame)) {
                // A timeout after serving is cleared ends the loop. While serving is still set,
                // the loop just tries again.
                if (!serving)
                    break;
                continue;
            }
            frames.push_back(std::move(frame));
            while (frames.back().more()) {
                // The remaining frames are read without a timeout check, since ZeroMQ delivers a
                // multipart message whole.
                frames.emplace_back();
                (void)stub.router.recv(frames.back());
            }
            Received r;
            if (frames.size() != 4 || !r.header.ParseFromArray(frames[2].data(), static_cast<int>(frames[2].size())) ||
                !r.request.ParseFromArray(frames[3].data(), static_cast<int>(frames[3].size()))) {
                malformed.push_back(std::to_string(frames.size()) + " frames");
                continue;
            }
            r.identity = frames[0].to_string();
            r.frame0 = frames[1].to_string();
            // A repeated id is recorded as broken, so each id must map to exactly one text.
            if (!texts.emplace(r.header.sampleseq(), r.request.data().echo().text()).second)
                malformed.push_back("request id " + std::to_string(r.header.sampleseq()) + " twice");
            // The text is echoed back, so each caller's future must yield its own 't/i' text.
            stub.reply(r, r.request.data().echo().text());
        }
    });
    std::vector<std::thread> callers;
    std::vector<std::vector<vek::qam::future<std::string>>> results(kThreads);
    // Each caller sends kPerThread requests tagged 't/i', so every reply can be checked against
    // the request that produced it.
    for (int t = 0; t < kThreads; ++t)
        callers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                auto request = echoRequest(std::to_string(t) + "/" + std::to_string(i));
                // Four callers can outrun the socket's I/O thread on a busy
                // machine and fill its send queue: such a request was refused
                // whole and nothing of it sent, so it is sent again.
                for (;;) {
                    try {
                        results[t].push_back(client->sendRequest(request, nullptr, &ClientCore::decode));
                        break;
                    } catch (const QamException& e) {
                        if (std::string(e.what()) != "Failed to send request, send queue full.")
                            throw;
                        std::this_thread::sleep_for(1ms);
                    }
                }
            }
        });
    for (auto& caller : callers)
        caller.join();
    // Results are checked in the order each thread sent them, waiting up to 10 s for each one.
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i) {
            auto& result = results[t][i];
            ASSERT_EQ(result.wait_for(boost::chrono::seconds(10)), boost::future_status::ready) << t << "/" << i;
            EXPECT_EQ(result.get(), std::to_string(t) + "/" + std::to_string(i));
        }
    // The server stops only after every reply has come. texts and malformed are read only after
    // join, which orders them after the server thread's writes, so they need no lock.
    serving = false;
    server.join();
    EXPECT_TRUE(malformed.empty()) << malformed.size() << " requests arrived broken, first: " << malformed.front();
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(kTotal));
}

TEST_F(ClientCore, SignalsInterruptingSendsAndReadsLoseNoRequestAndReportNoFullQueue) {
    // A program's own signals (timers, child processes) may end any ZeroMQ
    // call of the thread they meet with EINTR: the caller's sends of a
    // request, the event thread's reads of replies. Every request must still
    // arrive whole and once, every reply be read, and no call fail. At most
    // kWindow requests are out at a time, far below the send queue's limit,
    // so a refusal can only be a misread interruption.
    constexpr int kRequests = 6000, kWindow = 100;
    // Three rows: signals are aimed at the calling thread, at the core's threads named 'yrk-core',
    // or at both.
    struct Case {
        const char* name;
        bool caller, eventThread;
    } cases[] = {{"caller", true, false}, {"event thread", false, true}, {"both", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own server stub and client, so rows share no pending requests or
        // sockets.
        RouterStub server{context};
        auto client = std::make_unique<Client>(vek::qam::Uri(server.uri()),
                                               std::vector<std::shared_ptr<vek::qam::rr::qos::QoS>>{},
                                               vek::qam::Qam::Properties{}, qam);
        std::atomic<bool> serving{true};
        std::vector<std::string> broken;
        std::set<std::uint32_t> ids;
        // Same server loop as before, but it runs only while serving is set and records repeated
        // ids in a set.
        std::thread serverThread([&] {
            server.router.set(zmq::sockopt::rcvtimeo, 100);
            while (serving) {
                std::vector<zmq::message_t> frames(1);
                if (!server.router.recv(frames[0]))
                    continue;
                while (frames.back().more()) {
                    frames.emplace_back();
                    (void)server.router.recv(frames.back());
                }
                Received r;
                if (frames.size() != 4 ||
                    !r.header.ParseFromArray(frames[2].data(), static_cast<int>(frames[2].size())) ||
                    !r.request.ParseFromArray(frames[3].data(), static_cast<int>(frames[3].size()))) {
                    broken.push_back(std::to_string(frames.size()) + " frames");
                    continue;
                }
                if (!ids.insert(r.header.sampleseq()).second)
                    broken.push_back("request id " + std::to_string(r.header.sampleseq()) + " twice");
                r.identity = frames[0].to_string();
                r.frame0 = frames[1].to_string();
                server.reply(r, r.request.data().echo().text());
            }
        });
        std::vector<pid_t> targets;
        if (c.caller)
            targets.push_back(vek::qam::testing::SignalStorm::currentThread());
        if (c.eventThread)
            for (pid_t thread : vek::qam::testing::SignalStorm::threadsNamed("yrk-core"))
                targets.push_back(thread);
        // Without any target the row would test nothing, so it must stop here.
        ASSERT_EQ(targets.empty(), false);
        std::vector<std::string> failures;
        int answered = 0;
        std::uint64_t signals = 0;
        {
            // Signals are sent only while storm exists in this block. sent() is read before the
            // block ends.
            vek::qam::testing::SignalStorm storm(targets);
            // Requests go out in windows of kWindow. Each window is awaited before the next one is
            // sent, so at most 100 are outstanding. The loop stops after the first window that
            // produced a failure.
            for (int first = 0; first < kRequests && failures.empty(); first += kWindow) {
                std::vector<std::pair<std::string, vek::qam::future<std::string>>> window;
                for (int i = first; i < first + kWindow; ++i) {
                    auto request = echoRequest(std::to_string(i));
                    try {
                        window.emplace_back(std::to_string(i), client->sendRequest(request, nullptr, &ClientCore::decode));
                    } catch (const std::exception& e) {
                        failures.push_back(e.what());
                    }
                }
                for (auto& [text, result] : window) {
                    // After the first missing reply, checking of this window stops instead of
                    // waiting 10 s on each of the remaining futures.
                    if (result.wait_for(boost::chrono::seconds(10)) != boost::future_status::ready) {
                        failures.push_back("no reply to " + text);
                        break;
                    }
                    try {
                        const std::string got = result.get();
                        if (got != text)
                            failures.push_back("reply " + got + " to " + text);
                        else
                            ++answered;
                    } catch (const std::exception& e) {
                        failures.push_back(text + " failed: " + e.what());
                    }
                }
            }
            signals = storm.sent();
        }
        client->close();
        serving = false;
        serverThread.join();
        // At least one signal must have been sent, or the row proved nothing.
        EXPECT_GT(signals, 0u);
        EXPECT_TRUE(failures.empty()) << failures.size() << " calls failed, first: " << failures.front();
        EXPECT_TRUE(broken.empty()) << broken.size() << " requests arrived broken, first: " << broken.front();
        EXPECT_EQ(answered, kRequests);
    }
}

TEST_F(ClientCore, CommandsRacingCloseEitherSendOrReportTheClosedClientAndOnlySentOnesArrive) {
    // Senders race close. A call either returns a future or is refused with
    // "ClientAsync closed" (or a full send queue); a refused request must never
    // reach the server, and whatever does arrive is whole and arrives once.
    // Accepted requests may be lost with the closing socket: close fails them.
    constexpr int kSenders = 3;
    auto client = makeClient();
    std::atomic<bool> stop{false}, serving{true};
    // other counts exceptions of an unexpected type or text. It must stay 0.
    std::atomic<int> other{0};
    std::vector<std::vector<std::string>> accepted(kSenders), refused(kSenders);
    std::vector<std::string> arrived, broken;
    // The server only records what arrives and never replies. It returns on the first receive
    // timeout after serving is cleared.
    std::thread server([&] {
        stub.router.set(zmq::sockopt::rcvtimeo, 100);
        for (;;) {
            std::vector<zmq::message_t> frames(1);
            if (!stub.router.recv(frames[0])) {
                if (!serving)
                    return;  // quiet after the senders ended: nothing more comes
                continue;
            }
            while (frames.back().more()) {
                frames.emplace_back();
                (void)stub.router.recv(frames.back());
            }
            Received r;
            if (frames.size() != 4 || !r.header.ParseFromArray(frames[2].data(), static_cast<int>(frames[2].size())) ||
                !r.request.ParseFromArray(frames[3].data(), static_cast<int>(frames[3].size())))
                broken.push_back(std::to_string(frames.size()) + " frames");
            else
                arrived.push_back(r.request.data().echo().text());
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t)
        senders.emplace_back([&, t] {
            // Each sender loops until stop is set. Every text is sorted as accepted if sendRequest
            // returned, or as refused if it threw one of the two expected messages.
            for (int i = 0; !stop; ++i) {
                const std::string text = std::to_string(t) + "/" + std::to_string(i);
                auto request = echoRequest(text);
                try {
                    client->sendRequest(request, nullptr, &ClientCore::decode);
                    accepted[t].push_back(text);
                } catch (const IllegalStateException& e) {
                    std::string(e.what()) == "ClientAsync closed" ? refused[t].push_back(text) : void(++other);
                } catch (const QamException& e) {
                    // a full send queue is a failed send, reported as such
                    std::string(e.what()) == "Failed to send request, send queue full." ? refused[t].push_back(text)
                                                                                        : void(++other);
                } catch (...) {
                    if (!std::current_exception())
                        throw;  // a forced unwind (the thread is being ended) must go on
                    ++other;
                }
            }
        });
    // Senders run for 50 ms before close and 20 ms after it, so both accepted and refused requests
    // should exist.
    std::this_thread::sleep_for(50ms);
    client->close();
    std::this_thread::sleep_for(20ms);
    stop = true;
    for (auto& t : senders)
        t.join();
    // The server is stopped only after all senders have joined. arrived and broken are read only
    // after the server thread has joined.
    serving = false;
    server.join();

    std::set<std::string> acceptedTexts, refusedTexts;
    for (int t = 0; t < kSenders; ++t) {
        acceptedTexts.insert(accepted[t].begin(), accepted[t].end());
        refusedTexts.insert(refused[t].begin(), refused[t].end());
    }
    EXPECT_FALSE(acceptedTexts.empty());
    EXPECT_FALSE(refusedTexts.empty());
    EXPECT_EQ(other.load(), 0);
    EXPECT_FALSE(arrived.empty()) << "no request sent before close reached the server";
    EXPECT_TRUE(broken.empty()) << broken.size() << " requests arrived broken, first: " << broken.front();
    std::set<std::string> seen;
    // Each arrived text must be unique, must not have been refused, and must be in the accepted
    // set.
    for (const auto& text : arrived) {
        EXPECT_TRUE(seen.insert(text).second) << text << " arrived twice";
        EXPECT_EQ(refusedTexts.count(text), 0u) << text << " was refused to its caller but reached the server";
        EXPECT_EQ(acceptedTexts.count(text), 1u) << text << " reached the server but was never sent";
    }
}

// The stub never reads, so 512-byte requests pile up until the send queue refuses one. The loop
// stops at the first refusal, or after 200000 tries.
TEST_F(ClientCore, AFullSendQueueFailsTheSendAndLeavesNoRequestBehind) {
    LogCapture logs;
    auto client = makeClient();
    std::vector<vek::qam::future<std::string>> accepted;
    int refused = 0;
    for (int i = 0; i < 200000 && refused == 0; ++i) {
        auto request = echoRequest(std::string(512, 'x'));
        try {
            accepted.push_back(client->sendRequest(request, nullptr, &ClientCore::decode));
        } catch (const QamException& e) {
            EXPECT_STREQ(e.what(), "Failed to send request, send queue full.");
            ++refused;
        }
    }
    // Exactly one refusal, since the loop ends as soon as there is one.
    ASSERT_EQ(refused, 1) << "the server never reads, so the queue must fill";
    EXPECT_TRUE(logs.contains(kLogger, "ClientAsync sending first fragment (topicIdFrame) failed: code:"));
    EXPECT_TRUE(logs.contains(kLogger, "Failed to send request, send queue full."));
    client->close();
    // Every accepted request was pending and fails; the refused one left no
    // entry (cancellations count exactly the accepted ones).
    std::size_t cancelled = 0;
    // Adds up N from every 'Cancel N pending requests. ' line by parsing the number after 'Cancel
    // '. The observer line does not match this text. The sum must equal the number of accepted
    // requests, which shows the refused one left no pending entry.
    for (const auto& line : logs.find(kLogger, " pending requests. "))
        cancelled += std::stoul(line.message.substr(std::string("Cancel ").size()));
    EXPECT_EQ(cancelled, accepted.size());
    for (auto& result : accepted) {
        ASSERT_TRUE(result.is_ready());
        EXPECT_EQ(failureOf(result), "Client disconnected");
    }
}

// The listener and asyncConnect are set up while nothing listens on the port. Binding the server
// afterwards must complete the connect future and call the listener with true. Closing the server
// must fail the pending request and call the listener with false.
TEST_F(ClientCore, ConnectionIsReportedToWaitersAndListenersAndLossFailsRequests) {
    LogCapture logs;
    // The server comes up only after the client has registered its listener.
    const std::string port = std::to_string(freePort());
    auto client = std::make_unique<Client>(vek::qam::Uri("yrk://127.0.0.1:" + port + "/svc"),
                                           std::vector<std::shared_ptr<vek::qam::rr::qos::QoS>>{},
                                           vek::qam::Qam::Properties{}, qam);
    std::mutex mutex;
    std::vector<bool> changes;
    auto registration = client->registerConnectionListener([&](bool up) {
        std::lock_guard<std::mutex> lock(mutex);
        changes.push_back(up);
    });
    auto connected = client->asyncConnect();
    // The connect future is not ready while no server is bound.
    EXPECT_FALSE(connected.is_ready());
    zmq::socket_t server = bindRouter(context, port);
    ASSERT_EQ(connected.wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
    auto again = client->asyncConnect();
    EXPECT_TRUE(again.is_ready()) << "a connected client answers at once";

    // Connected clients answer the core's heartbeat requests.
    for (int i = 0; i < 300 && !logs.contains(kLogger, "ClientAsync sent heartbeat back to QAM"); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(logs.contains(kLogger, "ClientAsync sent heartbeat back to QAM"));

    auto request = echoRequest("x");
    auto reply = client->sendRequest(request, nullptr);
    zmq::message_t frame;
    // Reads only the first frame to confirm the request arrived before the server closes.
    server.set(zmq::sockopt::rcvtimeo, 3000);
    ASSERT_TRUE(server.recv(frame));
    server.close();  // the server goes away
    EXPECT_EQ(failureOf(reply), "Client disconnected");
    // Polls for up to 2 s until both changes are recorded. The mutex is held only while reading,
    // because the listener writes changes from another thread.
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (changes.size() >= 2)
                break;
        }
        std::this_thread::sleep_for(20ms);
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Exactly one change up and then one change down, in that order.
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
    EXPECT_TRUE(logs.contains(kLogger, "DISCONNECTED event received for ClientAsync "));
}

// A client made while its server runs takes a call at once: the client
// exists only once the core has reported its connection, which comes after
// the registration.
TEST_F(ClientCore, ACallMadeAsSoonAsTheClientExistsReachesARunningServer) {
    // Repeated over 100 fresh clients so that any ordering race between registration and
    // connection has many chances to show.
    constexpr int kRounds = 100;
    int answered = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto client = makeClient();
        auto request = echoRequest("at once");
        try {
            auto reply = client->sendRequest(request, nullptr);
            auto received = stub.receive();
            ASSERT_TRUE(received) << "round " << round;
            stub.reply(*received, "answered");
            ASSERT_EQ(reply.wait_for(boost::chrono::seconds(5)), boost::future_status::ready) << "round " << round;
            // The comparison adds 1 for each correct reply.
            answered += reply.get().data().echo().retval() == "answered";
        } catch (const QamException& e) {
            ADD_FAILURE() << "round " << round << ": " << e.what();
        }
    }
    EXPECT_EQ(answered, kRounds);
}

// Accepts one TCP connection at the port and closes it again: a client seen
// there has noticed that its server went away and is trying to reconnect.
bool awaitReconnectAttempt(int port) {
    // A plain TCP listener is used because an accepted connection is all that needs to be seen.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0)
        return false;
    // SO_REUSEADDR lets bind succeed while the old server's connections are still in TIME_WAIT.
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    bool seen = false;
    bool bound = false;
    // The server that left may still be releasing the port.
    for (int attempt = 0; attempt < 50 && !bound; ++attempt) {
        // Binding is retried every 20 ms, up to 50 times.
        bound = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (!bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (bound && ::listen(listener, 4) == 0) {
        pollfd waiting{listener, POLLIN, 0};
        // Waits up to 5 s for an incoming connection. The accepted peer is closed at once because
        // only the attempt matters.
        if (::poll(&waiting, 1, 5000) == 1) {
            const int peer = ::accept(listener, nullptr, nullptr);
            seen = peer >= 0;
            if (seen)
                ::close(peer);
        }
    }
    ::close(listener);
    return seen;
}

// A request made while the client has no live connection is refused at the
// call or fails with the connection's loss; it never reaches a server that
// comes up later, which gets only what was sent after it came.
TEST_F(ClientCore, ARequestWithoutALiveConnectionNeverReachesALaterServer) {
    using Qos = std::vector<std::shared_ptr<vek::qam::rr::qos::QoS>>;
    // Two rows. In the first, no server has run since the client registered. In the second, a
    // server was up and the break happened while the core's event thread was held, so the client
    // had not yet been told of the loss.
    enum class Down { SinceRegistration, BetweenTheBreakAndItsEvent };
    for (Down down : {Down::SinceRegistration, Down::BetweenTheBreakAndItsEvent}) {
        const std::string row = down == Down::SinceRegistration ? "server down since registration"
                                                                : "sent between the break and its event";
        const int port = freePort();
        const std::string uri = "yrk://127.0.0.1:" + std::to_string(port) + "/svc";
        std::optional<zmq::socket_t> first;
        // In the second row a first server holds the port until it is closed below.
        if (down == Down::BetweenTheBreakAndItsEvent)
            first.emplace(bindRouter(context, std::to_string(port)));
        auto client = std::make_unique<Client>(vek::qam::Uri(uri), Qos{}, vek::qam::Qam::Properties{}, qam);
        std::promise<void> lossSeen;
        std::atomic<bool> lost{false};
        // lossSeen is set only on the first down event. The exchange keeps the promise from being
        // set twice.
        auto lossRegistration = client->registerConnectionListener([&](bool up) {
            if (!up && !lost.exchange(true))
                lossSeen.set_value();
        });

        // The event thread, held by another client's connection listener,
        // has not yet told the client of the break.
        std::promise<void> release, blocking;
        // Shared so that the blocker's listener can capture its own copy and wait on it.
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> blocked{false};
        std::unique_ptr<Client> blocker;
        std::optional<zmq::socket_t> blockerServer;
        vek::qam::rr::ListenerRegistration blockerRegistration;
        // A failed assertion must not leave the event thread held.
        std::once_flag releasedOnce;
        // call_once keeps the promise from being set twice when letGo runs both explicitly and at
        // the end of the scope.
        auto letGo = [&] { std::call_once(releasedOnce, [&] { release.set_value(); }); };
        // The custom deleter runs letGo when the scope ends, including an early return from a
        // failed ASSERT. The pointer only has to be non-null.
        std::unique_ptr<void, std::function<void(void*)>> letGoAtEnd(&releasedOnce, [&](void*) { letGo(); });
        // Connects the client, then makes a blocker client whose first up event holds the event
        // thread. It binds the blocker's server and waits until the thread is held. Then it closes
        // the first server and waits for the client to try to reconnect, which shows the TCP
        // connection has broken.
        if (down == Down::BetweenTheBreakAndItsEvent) {
            ASSERT_EQ(client->asyncConnect().wait_for(boost::chrono::seconds(5)), boost::future_status::ready) << row;
            const std::string blockerPort = std::to_string(freePort());
            blocker = std::make_unique<Client>(vek::qam::Uri("yrk://127.0.0.1:" + blockerPort + "/svc"), Qos{},
                                               vek::qam::Qam::Properties{}, qam);
            blockerRegistration = blocker->registerConnectionListener([&, released](bool up) {
                if (up && !blocked.exchange(true)) {
                    blocking.set_value();
                    released.wait();
                }
            });
            blockerServer.emplace(bindRouter(context, blockerPort));
            ASSERT_EQ(blocking.get_future().wait_for(5s), std::future_status::ready) << row;
            first->close();
            ASSERT_TRUE(awaitReconnectAttempt(port)) << row;
        }

        auto request = echoRequest("sent while down");
        std::optional<vek::qam::future<Reply>> unsent;
        // In the held row either outcome is allowed: refused at the call, or accepted and failed
        // later. The row down since registration must refuse.
        try {
            unsent = client->sendRequest(request, nullptr);
        } catch (const QamException& e) {
            EXPECT_STREQ(e.what(), "Client disconnected") << row << ": refused as the loss fails a pending request";
        }
        if (down == Down::SinceRegistration)
            EXPECT_FALSE(unsent) << row << ": a request without a connection is refused at once";
        // Freeing the event thread lets the core deliver the break to the client.
        letGo();
        // Taken before the client learnt of the break, it fails with the break.
        if (unsent) {
            ASSERT_EQ(unsent->wait_for(boost::chrono::seconds(5)), boost::future_status::ready) << row;
            EXPECT_EQ(failureOf(*unsent), "Client disconnected") << row;
        }
        if (down == Down::BetweenTheBreakAndItsEvent)
            ASSERT_EQ(lossSeen.get_future().wait_for(5s), std::future_status::ready) << row;

        // A later server on the same port must receive only the request sent after it came up.
        zmq::socket_t later = bindRouter(context, std::to_string(port));
        ASSERT_EQ(client->asyncConnect().wait_for(boost::chrono::seconds(5)), boost::future_status::ready) << row;
        auto fresh = echoRequest("sent when up");
        auto answered = client->sendRequest(fresh, nullptr);
        later.set(zmq::sockopt::rcvtimeo, 1000);
        std::vector<std::string> arrived;
        // Keeps the last frame of each message, the request body, until a 1 s receive timeout ends
        // the loop.
        for (zmq::message_t frame; later.recv(frame);) {
            if (!frame.more())
                arrived.push_back(frame.to_string());
        }
        ASSERT_EQ(arrived.size(), 1u) << row << ": the later server got a request sent before it came";
        Request received;
        received.ParseFromString(arrived[0]);
        EXPECT_EQ(received.data().echo().text(), "sent when up") << row;
        if (blocker)
            blocker->close();
        client->close();
    }
}

// A server may answer and close at once (a shutdown command with a final
// report): the reply reached the client before the connection broke, so it
// is delivered, not failed with the disconnection.
TEST_F(ClientCore, AReplyThatArrivedBeforeTheServerClosedIsDelivered) {
    // A 4 MiB report, so the reply is still in transit over TCP when the server closes.
    const std::string report(4 << 20, 'r');
    constexpr int kRounds = 12;
    int delivered = 0;
    for (int round = 0; round < kRounds; ++round) {
        RouterStub server(context);
        server.router.set(zmq::sockopt::linger, 10000);  // the close still sends what was queued
        auto client = std::make_unique<Client>(vek::qam::Uri(server.uri()),
                                               std::vector<std::shared_ptr<vek::qam::rr::qos::QoS>>{},
                                               vek::qam::Qam::Properties{}, qam);
        auto request = echoRequest("shut down");
        auto reply = client->sendRequest(request, nullptr);
        auto received = server.receive();
        ASSERT_TRUE(received) << "round " << round;
        server.reply(*received, report);
        // The server closes right after queueing the reply. The client must still deliver the full
        // report instead of failing with the disconnection.
        server.router.close();
        ASSERT_EQ(reply.wait_for(boost::chrono::seconds(10)), boost::future_status::ready) << "round " << round;
        try {
            delivered += reply.get().data().echo().retval() == report;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "round " << round << ": " << e.what();
        }
    }
    EXPECT_EQ(delivered, kRounds);
}

}  // namespace

namespace {

// A second asyncConnect while the first is still waiting throws and logs. Destroying the client
// then breaks the waiting promise, so the first future ends with broken_promise.
TEST_F(ClientCore, SecondConnectWaitIsRefusedAndDestructionBreaksTheWaitingOne) {
    LogCapture logs;
    const std::string deadUri = "yrk://127.0.0.1:" + std::to_string(freePort()) + "/svc";  // nobody listens
    auto client = std::make_unique<Client>(vek::qam::Uri(deadUri), std::vector<std::shared_ptr<vek::qam::rr::qos::QoS>>{},
                                           vek::qam::Qam::Properties{}, qam);
    auto waiting = client->asyncConnect();
    try {
        client->asyncConnect();
        ADD_FAILURE() << "a second wait was accepted";
    } catch (const QamException& e) {
        EXPECT_STREQ(e.what(), "Connect called with already set promise");
    }
    EXPECT_TRUE(logs.contains(kLogger, "Connect called with already set promise"));
    EXPECT_FALSE(waiting.is_ready());
    client.reset();
    ASSERT_TRUE(waiting.is_ready());
    EXPECT_THROW(waiting.get(), boost::broken_promise);
}

// A client core that records the events the YRK core delivers to it: an
// entity that still receives heartbeat requests is still registered.
class WatchedCore : public Core {
public:
    using Core::Core;
    // Records each event under the mutex, then passes it to the base handler and returns that
    // handler's result.
    bool events(std::shared_ptr<zmq::socket_t>& socket, vek::qam::YrkQamEvent event) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(event);
        }
        return Core::events(socket, event);
    }
    // Counts the recorded events of one kind, under the same mutex the event thread writes with.
    int count(vek::qam::YrkQamEvent event) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(std::count(seen.begin(), seen.end(), event));
    }

private:
    std::mutex mutex;
    std::vector<vek::qam::YrkQamEvent> seen;
};

// A blocker core's connection listener holds the event thread. Two registrations made meanwhile
// must each fail with the same message after close to 5 s. Once the thread is released, the failed
// core must receive no further events.
TEST_F(ClientCore, RegistrationThatIsNeverConfirmedFailsTheConstructionAndLeavesNothingRegistered) {
    LogCapture logs;
    using Qos = std::vector<std::shared_ptr<vek::qam::rr::qos::QoS>>;
    // A listener that holds the YRK core's event thread keeps every other
    // registration from being confirmed.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> blocking;
    const std::string port = std::to_string(freePort());
    auto blocker = std::make_shared<WatchedCore>(vek::qam::Uri("yrk://127.0.0.1:" + port + "/svc"), Qos{},
                                                 vek::qam::Qam::Properties{}, qam);
    // init registers the bare core with the YRK core. It is a WatchedCore so its heartbeat
    // requests can be counted.
    blocker->init();
    auto registration = blocker->registerConnectionListener([&, released](bool up) {
        if (up) {
            blocking.set_value();
            released.wait();
        }
    });
    zmq::socket_t server = bindRouter(context, port);  // connects the blocker
    ASSERT_EQ(blocking.get_future().wait_for(5s), std::future_status::ready);

    // The public client and a bare client core, which the test keeps after
    // its failure so that a registration left behind would still have a live
    // handler to serve (a destroyed one the core drops by itself).
    const std::string failure = "ClientAsyncImpl did not receive registered event";
    auto start = std::chrono::steady_clock::now();
    auto kept = std::make_shared<WatchedCore>(vek::qam::Uri(stub.uri()), Qos{}, vek::qam::Qam::Properties{}, qam);
    // kept->init runs on its own thread while makeClient runs here, so both registrations wait at
    // the same time. Each one yields the failure text or 'registered'.
    auto keptOutcome = std::async(std::launch::async, [&] {
        try {
            kept->init();
        } catch (const QamException& e) {
            return std::string(e.what());
        }
        return std::string("registered");
    });
    try {
        makeClient();
        ADD_FAILURE() << "a client was made without a confirmed registration";
    } catch (const QamException& e) {
        EXPECT_EQ(e.what(), failure);
    }
    EXPECT_EQ(keptOutcome.get(), failure);
    // At least 4900 ms passed, so the failure came from waiting for confirmation and not from an
    // immediate error.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
    EXPECT_TRUE(logs.contains(kLogger, failure));

    // Once the event thread is free, the core serves the blocker's
    // registration with heartbeat requests, and the failed one with none.
    release.set_value();
    // Waits up to 5 s for two more heartbeat requests to the blocker, which shows the event thread
    // is running again. Only then does it check that kept received none.
    const int before = blocker->count(vek::qam::HEARTBEAT_REQUEST);
    for (int i = 0; i < 100 && blocker->count(vek::qam::HEARTBEAT_REQUEST) < before + 2; ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_GE(blocker->count(vek::qam::HEARTBEAT_REQUEST), before + 2) << "the core sent no heartbeat requests";
    EXPECT_EQ(kept->count(vek::qam::HEARTBEAT_REQUEST), 0) << "the failed client is still registered";
    EXPECT_EQ(kept->count(vek::qam::POLLER_READABLE), 0);
    blocker->close();
}

// A reply frame's length comes from the server. One past INT_MAX bytes is
// refused, never parsed as the int it would be cut to (here the length of a
// well-formed reply, so the cut would pass for a valid one).
TEST(ReplyFrame, LengthsPastIntMaxAreRefusedNotCut) {
    Reply valid;
    valid.mutable_header()->set_code(vek::qam::yrk::rr::COMPLETED);
    valid.mutable_data()->mutable_echo()->set_retval("cut");
    const std::string bytes = valid.SerializeAsString();
    struct Case {
        std::size_t size;
        bool parsed;
    };
    // The true size parses. 2^32 plus the true size would be cut to the true size as a 32-bit int,
    // and INT_MAX+1 to a negative int, so both must be refused.
    for (const Case c : {Case{bytes.size(), true}, Case{(std::size_t{1} << 32) + bytes.size(), false},
                         Case{std::size_t{INT_MAX} + 1, false}}) {
        Reply reply;
        // A stale value is set first, so a refused parse can be seen to clear it.
        reply.mutable_data()->mutable_echo()->set_retval("stale");
        EXPECT_EQ(vek::qam::rr::detail::parseReplyFrame(reply, bytes.data(), c.size), c.parsed) << c.size;
        if (!c.parsed)
            EXPECT_FALSE(reply.has_data()) << "nothing of an earlier value stays";
    }
}

// A request's size as protobuf reports it, without the memory behind it: the
// frame must be refused before anything of that size is taken or written.
struct SizedRequest {
    // Provides the two calls serializeRequestFrame uses here. The counters record whether a write
    // happened and which length it was given.
    std::size_t size;
    mutable int written = 0;
    mutable int writtenLength = -1;
    std::size_t ByteSizeLong() const { return size; }
    // Writes nothing and ignores data, so the huge sizes need no buffer.
    bool SerializePartialToArray(void* data, int length) const {
        ++written;
        writtenLength = length;
        return true;
    }
};

// Past INT_MAX bytes a request is refused with a QamException naming its
// size, never sent cut to the int it would be cast to (2^32 + 5 would be 5).
TEST(RequestFrame, SizesPastIntMaxAreRefusedNotCut) {
    struct Case {
        std::size_t size;
        bool sent;
    };
    // Sizes 0 and 5 are framed. INT_MAX+1, 2^32+5 and UINT_MAX must be refused before any write.
    for (const Case c : {Case{0, true}, Case{5, true}, Case{std::size_t{INT_MAX} + 1, false},
                         Case{(std::size_t{1} << 32) + 5, false}, Case{std::size_t{UINT_MAX}, false}}) {
        const SizedRequest request{c.size};
        if (c.sent) {
            const zmq::message_t frame = vek::qam::rr::detail::serializeRequestFrame(request);
            // A framed request gives a message of exactly the reported size, written once with
            // that length as an int.
            EXPECT_EQ(frame.size(), c.size);
            EXPECT_EQ(request.written, 1) << c.size;
            EXPECT_EQ(request.writtenLength, static_cast<int>(c.size));
        } else {
            try {
                vek::qam::rr::detail::serializeRequestFrame(request);
                ADD_FAILURE() << "a request of " << c.size << " bytes was framed";
            } catch (const QamException& e) {
                // The exception text must name the refused size followed by ' bytes is too large'.
                EXPECT_NE(std::string(e.what()).find(std::to_string(c.size) + " bytes is too large"),
                          std::string::npos)
                    << e.what();
            }
            // A refused request never reaches SerializePartialToArray.
            EXPECT_EQ(request.written, 0) << c.size;
        }
    }
}

}  // namespace
