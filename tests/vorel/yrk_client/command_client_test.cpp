// The asynchronous and synchronous command clients against a raw ROUTER that
// stands in for the server: request contents of every method, reply decoding,
// argument checks, timeouts, close and calls while the process ends.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CommandStub.h"
#include "Qelif.pb.h"
#include "Vorel.pb.h"
#include "qam/QamException.h"
#include "qam/YrkQam.h"
#include "qelif/QelException.h"
#include "vorel/CommandInterfaces.h"
#include "vorel/yrk/DataEntities.h"

// Declares the plug-in's extern "C" factories so the tests call them directly, without dlopen.
// Each returns a raw pointer, which the caller takes over.
#define VOREL_TEST_DECLARE_FACTORIES(I, Hash, Methods)                                                       \
    extern "C" ::vorel::I##Async* generated_yrk_Client_vorel_##I##Async(                                     \
        const ::vek::qam::Uri&, const std::vector<std::shared_ptr<::vek::qam::rr::qos::QoS>>&,               \
        const ::vek::qam::Qam::Properties&, const std::shared_ptr<::vek::qam::YrkQam>&);                     \
    extern "C" ::vorel::I##Sync* generated_yrk_Client_vorel_##I##Sync(                                       \
        const ::vek::qam::Uri&, const std::vector<std::shared_ptr<::vek::qam::rr::qos::QoS>>&,               \
        const ::vek::qam::Qam::Properties&, const std::shared_ptr<::vek::qam::YrkQam>&);
VOREL_COMMAND_INTERFACES(VOREL_TEST_DECLARE_FACTORIES)

namespace {

using namespace std::chrono_literals;
using vorel::test::CommandStub;
using vorel::test::encodeReply;
using vorel::test::StubRequest;
using QosList = std::vector<std::shared_ptr<vek::qam::rr::qos::QoS>>;

// The class and text of an exception, as the application catches it.
std::string classify(std::exception_ptr failure) {
    // Clauses are tried top to bottom, so a later, more general clause only sees what the earlier
    // ones let through. Keep the specific qam classes ahead of QamException and std::exception.
    // Anything that is not a std::exception escapes this function.
    try {
        std::rethrow_exception(failure);
    } catch (const qelif::QelException& e) {
        return "QelException:" + e.getDesc();
    } catch (const vek::qam::UnhandledRemoteException& e) {
        return std::string("UnhandledRemoteException:") + e.what();
    } catch (const vek::qam::DataEntityNullException& e) {
        return std::string("DataEntityNullException:") + e.what();
    } catch (const vek::qam::HashMismatchException& e) {
        return std::string("HashMismatchException:") + e.what();
    } catch (const vek::qam::TimeoutException& e) {
        return std::string("TimeoutException:") + e.what();
    } catch (const vek::qam::IllegalStateException& e) {
        return std::string("IllegalStateException:") + e.what();
    } catch (const vek::qam::QamException& e) {
        return std::string("QamException:") + e.what();
    } catch (const std::exception& e) {
        return std::string("std::exception:") + e.what();
    }
}

template <class Call>
std::string outcome(Call call) {
    try {
        // The "value:" prefix keeps an empty result ("value:") apart from every failure label.
        return "value:" + call();
    } catch (...) {
        if (!std::current_exception())
            throw;  // a forced unwind (the thread is being ended) must go on
        return classify(std::current_exception());
    }
}

// The two overloads let one macro body drive both clients: a sync method's string passes straight
// through, and an async future is waited on for 5 s at most. On timeout the overload yields "<no
// result>" instead of blocking the test.
std::string resultOf(std::string value) { return value; }
std::string resultOf(vek::qam::future<std::string> future) {
    if (future.wait_for(boost::chrono::seconds(5)) != boost::future_status::ready)
        return "<no result>";
    return future.get();
}

template <class T> T sampleValue();
// -12.625 is exact in binary floating point, so EXPECT_EQ on the decoded double compares exactly.
template <> double sampleValue<double>() { return -12.625; }
template <> bool sampleValue<bool>() { return true; }
// Mixes a slash and non-ASCII bytes, so a client that drops or escapes either would fail the
// comparison.
const std::string kSampleText = "text/\xc3\xa4x";

template <class E> int highestEnumerator();
// 28 and 35 are the highest accepted ids: the refusal test below shows 29 and 36 rejected, while
// 28 and 35 go out. Sending the highest one catches an off-by-one range check.
template <> int highestEnumerator<vorel::AltForwardCommandId>() { return 28; }
template <> int highestEnumerator<vorel::AzForwardCommandId>() { return 35; }

// SAMPLE_NONE expands to nothing, so client.M() is called without arguments. An entity argument is
// a default-constructed plug-in entity.
#define SAMPLE_NONE(Type)
#define SAMPLE_VALUE(Type) sampleValue<Type>()
#define SAMPLE_STRING(Type) kSampleText
#define SAMPLE_ENUM(Type) static_cast<::vorel::Type>(highestEnumerator<::vorel::Type>())
#define SAMPLE_ENTITY(Type) std::make_shared<::vorel::yrk::Type##Impl>()

#define CHECK_NONE(in, fieldLower, Type)
#define CHECK_VALUE(in, fieldLower, Type) EXPECT_EQ(in.fieldLower(), sampleValue<Type>())
#define CHECK_STRING(in, fieldLower, Type) EXPECT_EQ(in.fieldLower(), kSampleText)
#define CHECK_ENUM(in, fieldLower, Type) EXPECT_EQ(static_cast<int>(in.fieldLower()), highestEnumerator<::vorel::Type>())
// Entity arguments are default-constructed, so only the presence of the sub-message is checked,
// not its values.
#define CHECK_ENTITY(in, fieldLower, Type) EXPECT_TRUE(in.has_##fieldLower())

// N is the request member of the method. The stub's default reply carries "ok-N", and request_case
// must equal N, which shows the client filled the right member of the oneof.
// ParsePartialFromString accepts a message whose required fields are unset.
#define EXERCISE_METHOD(I, N, M, member, Kind, Type, field, fieldLower)            \
    {                                                                             \
        SCOPED_TRACE(#I "." #M);                                                  \
        std::string result = resultOf(client.M(SAMPLE_##Kind(Type)));             \
        EXPECT_EQ(result, "ok-" #N);                                              \
        auto sent = stub.last();                                                  \
        ASSERT_TRUE(sent);                                                        \
        EXPECT_EQ(sent->header.typehash(), ::vorel::yrk::I##TypeHash);            \
        generated::yrk::vorel::I##_Request request;                               \
        ASSERT_TRUE(request.ParsePartialFromString(sent->body));                  \
        ASSERT_EQ(static_cast<int>(request.data().request_case()), N);            \
        [[maybe_unused]] const auto& in = request.data().member();                \
        CHECK_##Kind(in, fieldLower, Type);                                       \
    }

// Generates one exercise<I> template per interface; the same body serves the sync and async
// clients because resultOf picks the overload by return type.
#define EXERCISE_INTERFACE(I, Hash, Methods)              \
    template <class C>                                    \
    void exercise##I(C& client, CommandStub& stub) {      \
        Methods(EXERCISE_METHOD)                          \
    }
VOREL_COMMAND_INTERFACES(EXERCISE_INTERFACE)

class CommandClients : public ::testing::Test {
protected:
    template <class C, class Factory>
    std::unique_ptr<C> make(Factory factory, QosList qos = {}, vek::qam::Qam::Properties properties = {}) {
        // Every client of a test shares the fixture's qam core. The stub's URI is used with its
        // default "/cmds" path.
        return std::unique_ptr<C>(factory(vek::qam::Uri(stub.uri()), qos, properties, qam));
    }
    std::unique_ptr<vorel::AltCmdsAsync> altAsync(QosList qos = {}) {
        return make<vorel::AltCmdsAsync>(generated_yrk_Client_vorel_AltCmdsAsync, qos);
    }
    std::unique_ptr<vorel::AltCmdsSync> altSync(QosList qos = {}) {
        return make<vorel::AltCmdsSync>(generated_yrk_Client_vorel_AltCmdsSync, qos);
    }
    // Replies to every request with the given reply frame.
    void replyWith(const std::string& frame) {
        // The frame is captured by value, so the replier stays valid after the caller's string is
        // gone.
        stub.setReplier([frame](const StubRequest&) -> std::optional<std::string> { return frame; });
    }

    std::shared_ptr<vek::qam::YrkQam> qam = vek::qam::YrkQam::create();
    CommandStub stub;
};

TEST_F(CommandClients, EveryMethodSendsItsArgumentAndReturnsTheServersResult) {
#define RUN_INTERFACE(I, Hash, Methods)                                                   \
    {                                                                                     \
        auto asyncClient = make<vorel::I##Async>(generated_yrk_Client_vorel_##I##Async); \
        exercise##I(*asyncClient, stub);                                                  \
        auto syncClient = make<vorel::I##Sync>(generated_yrk_Client_vorel_##I##Sync);    \
        exercise##I(*syncClient, stub);                                                   \
    }
    // Async and sync clients of every interface run against one stub. stub.last() is read right
    // after each call, so each check sees that call's request.
    VOREL_COMMAND_INTERFACES(RUN_INTERFACE)
#undef RUN_INTERFACE
}

TEST_F(CommandClients, EntityArgumentsTravelWithTheirValues) {
    auto client = make<vorel::TrackCmdsAsync>(generated_yrk_Client_vorel_TrackCmdsAsync);
    auto offset = std::make_shared<vorel::yrk::RaDecImpl>();
    offset->setRa(1.25);
    offset->setDec(-0.5);
    auto result = client->SkyOffset(offset);
    // Changed after the call but before the result is awaited: the request must still carry 1.25,
    // so the value is fixed when the call is made.
    offset->setRa(99);  // the request holds its own copy
    EXPECT_EQ(resultOf(std::move(result)), "ok-3");
    generated::yrk::vorel::TrackCmds_Request request;
    ASSERT_TRUE(request.ParseFromString(stub.last()->body));
    EXPECT_EQ(request.data().skyoffset().offsetargs().ra(), 1.25);
    EXPECT_EQ(request.data().skyoffset().offsetargs().dec(), -0.5);
}

TEST_F(CommandClients, RepliesTurnIntoResultsOrExceptionsByCompletionCode) {
    // qelField is a hand-encoded protobuf field: tag 0x12 is field 2 with wire type 2
    // (length-delimited), followed by a one-byte length. A single byte holds the varint length
    // only while the message stays under 128 bytes. encodeReply appends it as extra bytes of the
    // reply.
    generated::yrk::qelif::QelException qel;
    qel.set_description("axis blocked");
    std::string qelField;
    qelField.push_back(0x12);
    qelField.push_back(static_cast<char>(qel.ByteSizeLong()));
    qelField += qel.SerializeAsString();
    // ForwardCommand is member 1 of AltCmds; Reset is member 3.
    struct Case {
        const char* name;
        std::string reply;
        std::string expected;
    } cases[] = {
        {"result", encodeReply(0, "ignored", 1, "done"), "value:done"},
        {"empty member", encodeReply(0, std::nullopt, 1, std::nullopt), "value:"},
        {"no data", encodeReply(0, std::nullopt, 0, std::nullopt), "value:"},
        {"another method's member", encodeReply(0, std::nullopt, 3, "reset"), "value:"},
        {"qel exception wins over retval", encodeReply(0, std::nullopt, 1, "lost", qelField), "QelException:axis blocked"},
        {"code 7", encodeReply(7, "Unknown", 1, "x"), "UnhandledRemoteException:Code:7 Message:Unknown"},
        {"code 7 empty text", encodeReply(7, "", 0, std::nullopt), "UnhandledRemoteException:Code:7 Message:"},
        {"code 8 no text", encodeReply(8, std::nullopt, 0, std::nullopt),
         "DataEntityNullException:Code:8 Message:Unknown error message"},
        {"code 9", encodeReply(9, "type hash mismatch", 0, std::nullopt),
         "HashMismatchException:Code:9 Message:type hash mismatch"},
        {"code 4", encodeReply(4, "bad request", 0, std::nullopt), "QamException:Code:4 Message:bad request"},
        {"code 6 beats a qel exception", encodeReply(6, std::nullopt, 1, "x", qelField),
         "QamException:Code:6 Message:Unknown error message"},
    };
    auto asyncClient = altAsync();
    auto syncClient = altSync();
    // Both clients get the same reply frame per case, so the two decoding paths must agree.
    for (const auto& c : cases) {
        replyWith(c.reply);
        EXPECT_EQ(outcome([&] { return asyncClient->ForwardCommand(vorel::ALD_LG_BC_ENABLE).get(); }), c.expected)
            << c.name;
        EXPECT_EQ(outcome([&] { return syncClient->ForwardCommand(vorel::ALD_LG_BC_ENABLE); }), c.expected)
            << c.name;
    }
}

TEST_F(CommandClients, EmptyEntitiesAndInvalidEnumeratorsAreRefusedBeforeAnythingIsSent) {
    auto track = make<vorel::TrackCmdsSync>(generated_yrk_Client_vorel_TrackCmdsSync);
    auto alt = altAsync();
    auto altSyncClient = altSync();
    auto az = make<vorel::AzCmdsAsync>(generated_yrk_Client_vorel_AzCmdsAsync);
    auto azSyncClient = make<vorel::AzCmdsSync>(generated_yrk_Client_vorel_AzCmdsSync);
    // Casting raw uint32 values to the enumeration produces ids the client must refuse.
    const auto altId = [](std::uint32_t n) { return static_cast<vorel::AltForwardCommandId>(n); };
    const auto azId = [](std::uint32_t n) { return static_cast<vorel::AzForwardCommandId>(n); };
    struct Case {
        const char* name;
        std::function<std::string()> call;
        std::string expected;
    } cases[] = {
        {"SetForwardCommandParam", [&] { return alt->SetForwardCommandParam(nullptr).get(); },
         "DataEntityNullException:Parameter param is NULL"},
        {"Preset", [&] { return track->Preset(nullptr); }, "DataEntityNullException:Parameter targetArgs is NULL"},
        {"UpdateTarget", [&] { return track->UpdateTarget(nullptr); },
         "DataEntityNullException:Parameter targetArgs is NULL"},
        {"SkyOffset", [&] { return track->SkyOffset(nullptr); }, "DataEntityNullException:Parameter offsetArgs is NULL"},
        {"SetTargetAltAz", [&] { return track->SetTargetAltAz(nullptr); },
         "DataEntityNullException:Parameter tagetArgs is NULL"},
        {"SetPointingPosition", [&] { return track->SetPointingPosition(nullptr); },
         "DataEntityNullException:Parameter positionArgs is NULL"},
        // One past the highest enumerator, far past it, and past INT_MAX (a
        // negative int, which must not pass a signed comparison).
        {"Alt 29 async", [&] { return alt->ForwardCommand(altId(29)).get(); },
         "QamException:Invalid AltForwardCommandId value: 29"},
        {"Alt 29 sync", [&] { return altSyncClient->ForwardCommand(altId(29)); },
         "QamException:Invalid AltForwardCommandId value: 29"},
        {"Alt 1000 async", [&] { return alt->ForwardCommand(altId(1000)).get(); },
         "QamException:Invalid AltForwardCommandId value: 1000"},
        {"Alt 2^32-1 sync", [&] { return altSyncClient->ForwardCommand(altId(0xffffffffu)); },
         "QamException:Invalid AltForwardCommandId value: -1"},
        {"Az 36 async", [&] { return az->ForwardCommand(azId(36)).get(); },
         "QamException:Invalid AzForwardCommandId value: 36"},
        {"Az 36 sync", [&] { return azSyncClient->ForwardCommand(azId(36)); },
         "QamException:Invalid AzForwardCommandId value: 36"},
        {"Az 1000 sync", [&] { return azSyncClient->ForwardCommand(azId(1000)); },
         "QamException:Invalid AzForwardCommandId value: 1000"},
        {"Az 2^31 async", [&] { return az->ForwardCommand(azId(0x80000000u)).get(); },
         "QamException:Invalid AzForwardCommandId value: -2147483648"},
        // Alt's range is narrower than Az's: each enumeration is checked
        // against its own.
        {"Alt 35 async", [&] { return alt->ForwardCommand(altId(35)).get(); },
         "QamException:Invalid AltForwardCommandId value: 35"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(c.call), c.expected) << c.name;
    // Nothing went out, and the clients still work.
    EXPECT_TRUE(stub.requests().empty());
    EXPECT_EQ(track->Stop(), "ok-9");
    EXPECT_EQ(alt->Reset().get(), "ok-3");
    // Stop's request is the first one that went out and still has sequence 0, so the refused calls
    // of that client used up no sequence number.
    EXPECT_EQ(stub.requests().front().header.sampleseq(), 0u) << "refused calls take no request id";
    // The highest enumerators themselves go out, unchanged.
    EXPECT_EQ(azSyncClient->ForwardCommand(azId(35)), "ok-1");
    EXPECT_EQ(az->ForwardCommand(azId(35)).get(), "ok-1");
    EXPECT_EQ(altSyncClient->ForwardCommand(altId(28)), "ok-1");
    const auto sent = stub.requests();
    ASSERT_EQ(sent.size(), 5u);
    const std::pair<std::uint32_t, int> expected[] = {
        {vorel::yrk::AzCmdsTypeHash, 35}, {vorel::yrk::AzCmdsTypeHash, 35}, {vorel::yrk::AltCmdsTypeHash, 28}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Requests 0 and 1 are Stop and Reset, so the three forward commands sit at 2 to 4. Each
        // comes from a client that had sent nothing before, hence sequence 0 for each.
        const auto& request = sent[i + 2];
        EXPECT_EQ(request.header.sampleseq(), 0u) << "each client's first request";
        EXPECT_EQ(request.header.typehash(), expected[i].first);
        int command = -1;
        // The type hash picks the request message to parse the body with, since Az and Alt
        // requests are different protobuf types.
        if (expected[i].first == vorel::yrk::AzCmdsTypeHash) {
            generated::yrk::vorel::AzCmds_Request parsed;
            ASSERT_TRUE(parsed.ParseFromString(request.body));
            command = parsed.data().forwardcommand().command();
        } else {
            generated::yrk::vorel::AltCmds_Request parsed;
            ASSERT_TRUE(parsed.ParseFromString(request.body));
            command = parsed.data().forwardcommand().command();
        }
        EXPECT_EQ(command, expected[i].second);
    }
}

TEST_F(CommandClients, SynchronousCallsTimeOutAfterTheReplyTimeAndTheClientGoesOn) {
    // A ReplyTime QoS of 300 ms is given, and the stub never answers, so the call must end by
    // timeout.
    auto client = altSync({std::make_shared<vek::qam::rr::qos::ReplyTime>(300ms)});
    stub.setReplier([](const StubRequest&) -> std::optional<std::string> { return std::nullopt; });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome([&] { return client->Move(1.0); }), "TimeoutException:timeout");
    auto waited = std::chrono::steady_clock::now() - start;
    // The call must wait at least the reply time, and 2 s bounds it so a client that ignores the
    // limit is caught.
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 2s);
    // Replies in whichever member the request called, so a client that gets its member wrong would
    // not return "back".
    stub.setReplier([](const StubRequest& r) -> std::optional<std::string> {
        return encodeReply(0, std::nullopt, vorel::test::calledMember(r.body), "back");
    });
    EXPECT_EQ(client->Move(2.0), "back");
}

TEST_F(CommandClients, AReplyTimeOfZeroEndsTheCallAtOnceThoughTheReplyIsNear) {
    // The stub answers at once, well within the caller's short watch for a
    // reply; the limit has passed once the request is out, so the calls end
    // with the timeout. A call whose caller was held up for the whole round
    // trip finds its reply complete when the wait begins and returns it:
    // hence "not every call", which any scheduler keeps.
    auto client = altSync({std::make_shared<vek::qam::rr::qos::ReplyTime>(0ms)});
    // A call that is not timed out must carry the stub's default Move reply, "ok-7".
    constexpr int kCalls = 20;
    int timeouts = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
        const std::string result = outcome([&] { return client->Move(1.0); });
        if (result == "TimeoutException:timeout")
            ++timeouts;
        else
            EXPECT_EQ(result, "value:ok-7");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_GT(timeouts, 0) << "every call waited for its reply past a limit of 0 ms";
    // The stub records requests on its own thread and may lag behind the client, so this waits up
    // to 300 × 10 ms for all 20.
    for (int i = 0; i < 300 && stub.requests().size() < kCalls; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(stub.requests().size(), static_cast<std::size_t>(kCalls)) << "each request went out";
}

TEST_F(CommandClients, CloseFailsWaitingCallsAndLaterCallsAreRefused) {
    auto client = altSync();
    stub.setReplier([](const StubRequest&) -> std::optional<std::string> { return std::nullopt; });
    std::string waitingOutcome;
    // The sync call blocks in its own thread, because the stub holds the request.
    std::thread waiting([&] { waitingOutcome = outcome([&] { return client->Enable(); }); });
    // Waits until the stub has the request, so close() meets a call that is really waiting.
    while (stub.requests().empty())
        std::this_thread::sleep_for(5ms);
    client->close();
    waiting.join();
    EXPECT_EQ(waitingOutcome, "QamException:Client disconnected");
    EXPECT_EQ(outcome([&] { return client->Disable(); }), "IllegalStateException:ClientAsync closed");
    // A second close() on a closed client must not throw, since that would fail the test.
    client->close();

    auto asyncClient = altAsync();
    auto pending = asyncClient->InitEncoders();
    // Waits for a second request, because Enable's is already recorded. Once the request is out,
    // destroying the client must complete the pending future before the destructor returns, as the
    // next line checks.
    while (stub.requests().size() < 2)
        std::this_thread::sleep_for(5ms);
    asyncClient.reset();  // destruction closes
    ASSERT_TRUE(pending.is_ready());
    EXPECT_EQ(outcome([&] { return pending.get(); }), "QamException:Client disconnected");
}

// How a call ended, or that it had not ended within a while.
std::string outcomeWithin(std::future<std::string>& outcomeOfCall) {
    // The std::future overload already holds the outcome string. The qam future overload turns its
    // value or exception into one through outcome.
    return outcomeOfCall.wait_for(2s) == std::future_status::ready ? outcomeOfCall.get() : "<still waiting>";
}
std::string outcomeWithin(vek::qam::future<std::string>& result) {
    if (result.wait_for(boost::chrono::seconds(2)) != boost::future_status::ready)
        return "<still waiting>";
    return outcome([&] { return result.get(); });
}

// A program that ends while calls without a reply time are under way: a
// synchronous and an asynchronous call wait for their replies (the stub
// holds every request) when exit() is called; an exit handler registered
// before the YRK core's and the destructor of a static object made before
// the core each call once more. The core's exit handler runs first and ends
// its event thread, after which nothing reads a reply. Each call's end is
// written to standard error; the end of the program may take 10 s at most.
[[noreturn]] void callWhileTheProcessEnds() {
    struct Clients {
        std::unique_ptr<vorel::AltCmdsSync> sync;
        std::unique_ptr<vorel::AltCmdsAsync> async;
        std::promise<std::string> syncEnded;
        std::future<std::string> pendingSync = syncEnded.get_future();
        vek::qam::future<std::string> pendingAsync;
        ~Clients() {
            std::fprintf(stderr, "call from a static destructor: %s\n", outcome([&] { return sync->Enable(); }).c_str());
        }
    };
    static Clients clients;
    // Registered before YrkQam::create, so by the standard's reverse order this handler runs after
    // the core's exit handler.
    std::atexit([] {
        std::fprintf(stderr, "pending synchronous call: %s\n", outcomeWithin(clients.pendingSync).c_str());
        std::fprintf(stderr, "pending asynchronous call: %s\n", outcomeWithin(clients.pendingAsync).c_str());
        std::fprintf(stderr, "call from an earlier exit handler: %s\n",
                     outcome([] { return clients.sync->Disable(); }).c_str());
    });
    auto qam = vek::qam::YrkQam::create();
    // Created with new and never deleted, so the stub keeps holding both requests while the exit
    // handlers run.
    static auto* stub = new CommandStub;  // still there at the end
    auto bothHeld = std::make_shared<std::promise<void>>();
    std::future<void> held = bothHeld->get_future();
    stub->setReplier([bothHeld, count = std::make_shared<std::atomic<int>>(0)](
                         const StubRequest&) -> std::optional<std::string> {
        // Exactly the second request fulfils the promise, so set_value runs once, after both calls
        // are held.
        if (++*count == 2)
            bothHeld->set_value();
        return std::nullopt;
    });
    clients.sync.reset(generated_yrk_Client_vorel_AltCmdsSync(vek::qam::Uri(stub->uri()), {}, {}, qam));
    clients.async.reset(generated_yrk_Client_vorel_AltCmdsAsync(vek::qam::Uri(stub->uri()), {}, {}, qam));
    // Detached, because the sync call cannot return before exit(). Its outcome reaches the exit
    // handler through the promise.
    std::thread([] { clients.syncEnded.set_value(outcome([] { return clients.sync->Move(1.0); })); }).detach();
    clients.pendingAsync = clients.async->InitEncoders();
    if (held.wait_for(10s) != std::future_status::ready) {
        std::fputs("the stub did not get both calls\n", stderr);
        // _Exit skips the exit handlers, so a failed setup ends at once with code 3 instead of
        // waiting in them.
        std::_Exit(3);
    }
    ::alarm(10);
    std::exit(0);
}

// Once the YRK core's exit handler has ended its event thread, calls pending
// then and calls made later (by static destructors, by exit handlers that
// run after the core's) fail at once as disconnected instead of waiting for
// good, and the process ends.
TEST(CommandClientsAtTheEnd, CallsPendingOrMadeAfterTheCoreEndedFailAsDisconnected) {
    // A child of its own, in which no YRK core exists before the program's.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using ::testing::HasSubstr;
    // All four lines must appear in standard error, and the child must exit with code 0.
    EXPECT_EXIT(callWhileTheProcessEnds(), ::testing::ExitedWithCode(0),
                ::testing::AllOf(HasSubstr("pending synchronous call: QamException:Client disconnected\n"),
                                 HasSubstr("pending asynchronous call: QamException:Client disconnected\n"),
                                 HasSubstr("call from an earlier exit handler: QamException:Client disconnected\n"),
                                 HasSubstr("call from a static destructor: QamException:Client disconnected\n")));
}

}  // namespace
