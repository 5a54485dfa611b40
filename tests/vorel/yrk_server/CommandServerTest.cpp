// The vorel command servers on a real YRK server, driven by a raw DEALER.
#include <atomic>
#include <exception>
#include <functional>
#include <stdexcept>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "ServerTestSupport.h"
#include "qam/QamException.h"
#include "qam/rr/ServerContext.h"
#include "qam/rr/ServerContextProvider.h"
#include "qam/testing/LogCapture.h"
#include "qelif/QelException.h"
#include "qelif/yrk/QelExceptionImpl.h"
#include "vorel/yrk/CommandAdapters.h"
#include "vorel/yrk/CommandDispatchers.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using test::Form;
using test::script;

// ---------------------------------------------------------------- requests

// Gives every field of message (and of its sub-messages) a value that is not
// its default: doubles, true, a string with an embedded NUL, the enumeration's
// highest number.
void fillSample(Message& message) {
    // Fields are set through reflection, so one function serves every request type; for example,
    // the double at field index 2 gets -3.25.
    const auto* descriptor = message.GetDescriptor();
    const auto* reflection = message.GetReflection();
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const FieldDescriptor* field = descriptor->field(i);
        switch (field->cpp_type()) {
            case FieldDescriptor::CPPTYPE_DOUBLE:
                reflection->SetDouble(&message, field, -1.25 - i);
                break;
            case FieldDescriptor::CPPTYPE_BOOL:
                reflection->SetBool(&message, field, true);
                break;
            case FieldDescriptor::CPPTYPE_STRING:
                // The string is built with an explicit length of 4 so that the embedded NUL is
                // kept, and the field name is appended to make each string distinct.
                reflection->SetString(&message, field, std::string("a\0b-", 4) + field->name());
                break;
            case FieldDescriptor::CPPTYPE_ENUM: {
                const auto* type = field->enum_type();
                // The value at index value_count() - 1 is the last one declared in the
                // enumeration.
                reflection->SetEnum(&message, field, type->value(type->value_count() - 1));
                break;
            }
            case FieldDescriptor::CPPTYPE_MESSAGE:
                // Sub-messages are filled recursively through MutableMessage, which also marks
                // them as present.
                fillSample(*reflection->MutableMessage(&message, field));
                break;
            default:
                // FAIL returns only from this call, so any remaining fields of this message stay
                // unset.
                FAIL() << "no sample for field " << field->full_name();
        }
    }
}

// A serialised request of method n with sample arguments; in receives the
// bytes of the method's input message.
template <class Request>
std::string sampleRequest(int n, std::string* in = nullptr) {
    Request request;
    // mutable_header creates an empty header, so the header is present in the encoding even though
    // nothing in it is set.
    request.mutable_header();
    Message* call = request.mutable_data();
    // n is a field number of the call message, and MutableMessage on that field selects it as the
    // call's member.
    const FieldDescriptor* member = call->GetDescriptor()->FindFieldByNumber(n);
    Message* input = call->GetReflection()->MutableMessage(call, member);
    fillSample(*input);
    if (in) {
        *in = input->SerializePartialAsString();
    }
    return request.SerializeAsString();
}

// ---------------------------------------------------------------- replies

struct Decoded {
    bool parsed = false;
    int code = -1;
    std::optional<std::string> message;
    int member = 0;  // the set member of the return message, 0 for none
    std::optional<std::string> retval;
    std::optional<std::string> qelDescription;
};

template <class Reply>
Decoded decode(const std::string& bytes) {
    Decoded d;
    Reply reply;
    d.parsed = reply.ParseFromString(bytes);
    // The header is read even when parsing failed, so code and message then hold whatever was
    // parsed before the failure.
    d.code = reply.header().code();
    if (reply.header().has_message()) {
        d.message = reply.header().message();
    }
    if (reply.has_data()) {
        const Message& data = reply.data();
        // The method members are taken to be the data message's first oneof; when no member is
        // set, GetOneofFieldDescriptor returns null and member stays 0.
        const auto* oneof = data.GetDescriptor()->oneof_decl(0);
        if (const FieldDescriptor* set = data.GetReflection()->GetOneofFieldDescriptor(data, oneof)) {
            d.member = set->number();
            const Message& out = data.GetReflection()->GetMessage(data, set);
            // retval and exQelException are looked up by name on the member's output message, and
            // the QEL description is read from the exception's description field.
            const auto* retval = out.GetDescriptor()->FindFieldByName("retval");
            const auto* ex = out.GetDescriptor()->FindFieldByName("exQelException");
            if (out.GetReflection()->HasField(out, retval)) {
                d.retval = out.GetReflection()->GetString(out, retval);
            }
            if (out.GetReflection()->HasField(out, ex)) {
                const Message& qel = out.GetReflection()->GetMessage(out, ex);
                d.qelDescription = qel.GetReflection()->GetString(qel, qel.GetDescriptor()->FindFieldByName("description"));
            }
        }
    }
    return d;
}

// ---------------------------------------------------------------- catalogue

struct Method {
    const char* interfaceName;
    std::uint32_t typeHash;
    int n;
    const char* name;
    // request and decode point at the sampleRequest and decode instantiations for the interface's
    // Request and Reply messages.
    std::string (*request)(int, std::string*);
    Decoded (*decode)(const std::string&);
};

std::vector<Method> allMethods() {
    std::vector<Method> methods;
// X-macro: VOREL_COMMAND_INTERFACES expands TEST_INTERFACE once per interface, which hands
// TEST_METHOD to that interface's method list, pushing one Method per method; of its arguments
// only I, N and M are used.
#define TEST_METHOD(I, N, M, m, K, T, f, fl)                                                          \
    methods.push_back({#I, vorel::yrk::I##TypeHash, N, #M, &sampleRequest<gen::I##_Request>,          \
                       &decode<gen::I##_Reply>});
#define TEST_INTERFACE(I, Hash, Methods) Methods(TEST_METHOD)
    VOREL_COMMAND_INTERFACES(TEST_INTERFACE)
#undef TEST_INTERFACE
#undef TEST_METHOD
    return methods;
}

const Method& method(const char* interfaceName, const char* name) {
    // The static catalogue is built once, on first use.
    static const std::vector<Method> methods = allMethods();
    for (const Method& m : methods) {
        if (std::string_view(interfaceName) == m.interfaceName && std::string_view(name) == m.name) {
            return m;
        }
    }
    // An interface and method pair that is not in the catalogue throws logic_error, so a
    // misspelled name fails the test instead of matching nothing.
    throw std::logic_error(std::string("no method ") + interfaceName + "." + name);
}

// ---------------------------------------------------------------- fixture

// Completes futures later, from threads of its own.
class Later {
public:
    // Joining in the destructor matters because destroying a joinable std::thread calls
    // std::terminate.
    ~Later() { joinAll(); }
    // Runs job shortly, on a thread of its own.
    void run(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        threads_.emplace_back([job = std::move(job)]() mutable {
            // The 2 ms sleep makes the job usually run after the caller has returned, which is the
            // path these tests aim at.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            job();
            // Resetting job here destroys its captures on this thread, before the thread exits.
            job = nullptr;
        });
    }
    // A future that outcome completes shortly, on a thread of its own.
    vek::qam::future<std::string> complete(std::function<void(boost::promise<std::string>&)> outcome) {
        // The promise is shared with the job so it stays alive until outcome has run on the other
        // thread.
        auto promise = std::make_shared<boost::promise<std::string>>();
        auto future = promise->get_future();
        run([promise, outcome] { outcome(*promise); });
        return future;
    }
    void joinAll() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            // Threads are swapped out under the lock and joined outside it, so a job that calls
            // run itself cannot deadlock; threads added meanwhile wait for the next joinAll.
            threads.swap(threads_);
        }
        for (auto& t : threads) {
            t.join();
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

class CommandServer : public ::testing::Test {
protected:
    // script() is state shared by all tests, so it is reset before each test and again after it.
    void SetUp() override { script().reset(); }
    void TearDown() override {
        // Pending jobs are joined before the reset, so none of them touches script() after it has
        // been cleared.
        later.joinAll();
        script().reset();
    }

    // A second start replaces the server and dealer; each test below that loops over cases calls
    // it again for every case.
    void start(Form form) {
        server = std::make_unique<test::Server>(form);
        dealer = std::make_unique<test::Dealer>(server->endpoint);
    }

    // Sends the frames to the service of m's interface and decodes the reply.
    std::optional<Decoded> call(const Method& m, const std::vector<std::string>& frames) {
        dealer->send(frames);
        auto reply = dealer->receive();
        if (!reply) {
            return std::nullopt;
        }
        EXPECT_EQ(reply->size(), 3u);
        return m.decode(reply->back());
    }

    std::vector<std::string> frames(const Method& m, const std::string& request,
                                    std::optional<std::uint32_t> typeHash) {
        // The service frame is "/" plus the interface name, for example "/TrackCmds"; a typeHash
        // of nullopt yields a header without a type hash.
        return {test::frame0(std::string("/") + m.interfaceName), test::yrkHeader(typeHash), request};
    }

    std::optional<Decoded> callSample(const Method& m) {
        return call(m, frames(m, m.request(m.n, nullptr), m.typeHash));
    }

    Later later;
    std::unique_ptr<test::Server> server;
    std::unique_ptr<test::Dealer> dealer;
};

// ---------------------------------------------------------------- value path

enum class Serving { Sync, AsyncReady, AsyncLater };

class ValuePath : public CommandServer, public ::testing::WithParamInterface<Serving> {};

TEST_P(ValuePath, EveryMethodReceivesItsArgumentAndRepliesWithItsResult) {
    start(GetParam() == Serving::Sync ? Form::Sync : Form::Async);
    if (GetParam() == Serving::AsyncLater) {
        // The value is computed now but set on another thread, so the reply has to wait for a
        // future that completes after dispatch.
        script().async = [this](const std::string& name, const std::string& arguments) {
            std::string value = test::Script::echo(name, arguments);
            return later.complete([value](auto& promise) { promise.set_value(value); });
        };
    }
    for (const Method& m : allMethods()) {
        SCOPED_TRACE(std::string(m.interfaceName) + "." + m.name);
        std::string in;
        const std::string request = m.request(m.n, &in);
        auto reply = call(m, frames(m, request, m.typeHash));
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->parsed);
        EXPECT_EQ(reply->code, 0);
        EXPECT_FALSE(reply->message);
        EXPECT_EQ(reply->member, m.n);
        // The expected retval is echo of the method name and the input bytes, so it only matches
        // if the server handed the implementation exactly the argument that was sent.
        EXPECT_EQ(reply->retval, test::Script::echo(m.name, in));
        EXPECT_FALSE(reply->qelDescription);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, ValuePath,
                         ::testing::Values(Serving::Sync, Serving::AsyncReady, Serving::AsyncLater));

TEST_F(CommandServer, EmptyResultIsAPresentEmptyRetval) {
    start(Form::Async);
    // An empty result must come back as a retval that is present and empty, not as an absent one.
    script().async = [](auto&, auto&) { return boost::make_ready_future(std::string()); };
    auto reply = callSample(method("PowerCmds", "Power"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, 0);
    EXPECT_EQ(reply->retval, std::string());
}

// ---------------------------------------------------------------- rejections

struct Rejection {
    const char* name;
    std::function<std::vector<std::string>()> frames;
    int code;
    std::optional<std::string> message;
};

TEST_F(CommandServer, BadRequestsAreAnsweredWithTheirCodeAndTheServiceStaysUsable) {
    start(Form::Async);
    // calls counts every time the implementation runs; it must end at cases.size(), one run per
    // follow-up good request, which shows that none of the rejected requests reached the
    // implementation.
    std::atomic<int> calls{0};
    script().async = [&](const std::string& name, const std::string& arguments) {
        ++calls;
        return boost::make_ready_future(test::Script::echo(name, arguments));
    };
    const Method& track = method("TrackCmds", "Stop");
    const Method& alt = method("AltCmds", "ForwardCommand");
    const std::string trackService = "/TrackCmds";
    const std::string altService = "/AltCmds";

    gen::AltCmds_Request outOfRange;
    outOfRange.mutable_header();
    outOfRange.mutable_data()->mutable_forwardcommand()->set_command(gen::ALD_GR4_MOT_TP_BC_AUTO);
    std::string outOfRangeBytes = outOfRange.SerializeAsString();
    // command 28 -> 29: the last byte is the enumeration's number.
    ASSERT_EQ(outOfRangeBytes.back(), 28);
    outOfRangeBytes.back() = 29;

    gen::AzCmds_Request azOutOfRange;
    azOutOfRange.mutable_header();
    azOutOfRange.mutable_data()->mutable_forwardcommand()->set_command(gen::AZD_GR8_MOT_TP_BC_AUTO);
    std::string azOutOfRangeBytes = azOutOfRange.SerializeAsString();
    // command 35 -> 36: one past Az's enumeration.
    ASSERT_EQ(azOutOfRangeBytes.back(), 35);
    azOutOfRangeBytes.back() = 36;

    gen::TrackCmds_Request noMember;
    noMember.mutable_header();
    // data is present but no member is set, which gives code 6.
    noMember.mutable_data();
    // A call whose only member has a number the interface does not know (20).
    gen::TrackCmds_Request unknownMember;
    unknownMember.mutable_header();
    // Field 20 is kept as an unknown field, so the request parses but names no member the
    // interface knows.
    unknownMember.mutable_data()->mutable_unknown_fields()->AddLengthDelimited(20, "");

    // Codes 4, 9 and 6 are checked with their texts; the expected results also fix an order: a
    // missing request frame wins over a wrong hash, and a wrong hash wins over unparsable bytes.
    const std::vector<Rejection> cases = {
        {"no request frame", [&] { return std::vector<std::string>{test::frame0(trackService), test::yrkHeader(vorel::yrk::TrackCmdsTypeHash)}; },
         4, "missing request frame"},
        {"no request frame and a wrong type hash",
         [&] { return std::vector<std::string>{test::frame0(trackService), test::yrkHeader(vorel::yrk::PowerCmdsTypeHash)}; }, 4,
         "missing request frame"},
        {"type hash of another interface",
         [&] { return frames(track, track.request(track.n, nullptr), vorel::yrk::PowerCmdsTypeHash); }, 9,
         "type hash mismatch"},
        {"wrong type hash and garbage", [&] { return frames(track, "\xff\xff\xff", vorel::yrk::PowerCmdsTypeHash); }, 9,
         "type hash mismatch"},
        {"random bytes", [&] { return frames(track, "\x12\x34\xff\xfe\x01", vorel::yrk::TrackCmdsTypeHash); }, 4,
         "Invalid Request: Request parsing failed"},
        {"empty request frame", [&] { return frames(track, "", vorel::yrk::TrackCmdsTypeHash); }, 4,
         "Invalid Request: Request parsing failed"},
        {"truncated request", [&] {
             // Member 1 is used here rather than Stop's number, and cutting the bytes in half
             // leaves an encoding that cannot be parsed.
             std::string bytes = track.request(1, nullptr);
             return frames(track, bytes.substr(0, bytes.size() / 2), vorel::yrk::TrackCmdsTypeHash);
         }, 4, "Invalid Request: Request parsing failed"},
        {"absurd length prefix", [&] { return frames(track, std::string("\x0a\x00\x12\xff\xff\xff\xff\x0f", 8), vorel::yrk::TrackCmdsTypeHash); },
         4, "Invalid Request: Request parsing failed"},
        {"forward command outside its enumeration",
         [&] { return std::vector<std::string>{test::frame0(altService), test::yrkHeader(vorel::yrk::AltCmdsTypeHash), outOfRangeBytes}; }, 4,
         "Invalid Request: Request parsing failed"},
        {"az forward command outside its enumeration",
         [&] { return std::vector<std::string>{test::frame0("/AzCmds"), test::yrkHeader(vorel::yrk::AzCmdsTypeHash), azOutOfRangeBytes}; }, 4,
         "Invalid Request: Request parsing failed"},
        {"call without member", [&] { return frames(track, noMember.SerializeAsString(), vorel::yrk::TrackCmdsTypeHash); }, 6,
         std::nullopt},
        {"member number the interface lacks",
         [&] { return frames(track, unknownMember.SerializeAsString(), vorel::yrk::TrackCmdsTypeHash); }, 6, std::nullopt},
    };
    for (const Rejection& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case is decoded as a TrackCmds reply, including the Alt and Az cases; this is
        // enough because only the header and the absence of a member are checked.
        auto reply = call(track, c.frames());
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->code, c.code);
        EXPECT_EQ(reply->message, c.message);
        EXPECT_EQ(reply->member, 0);
        // The next good request on the same service is served.
        auto next = callSample(track);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->code, 0);
    }
    EXPECT_EQ(calls.load(), static_cast<int>(cases.size()));
    (void)alt;
}

// A type hash that is absent or 0 is accepted, and so is a trace context, whether present or
// empty.
TEST_F(CommandServer, RequestsWithoutTypeHashOrWithHashZeroOrWithTraceContextAreServed) {
    start(Form::Sync);
    const Method& m = method("AuxCmds", "Light");
    const std::string request = m.request(m.n, nullptr);
    const std::string traceparent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
    const std::vector<std::pair<const char*, std::string>> headers = {
        {"no type hash", test::yrkHeader(std::nullopt)},
        {"type hash 0", test::yrkHeader(0)},
        {"trace context", test::yrkHeader(vorel::yrk::AuxCmdsTypeHash, traceparent)},
        {"empty trace context", test::yrkHeader(vorel::yrk::AuxCmdsTypeHash, std::string())},
    };
    for (const auto& [name, header] : headers) {
        SCOPED_TRACE(name);
        auto reply = call(m, {test::frame0("/AuxCmds"), header, request});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->code, 0);
        EXPECT_EQ(reply->member, 1);
    }
}

TEST_F(CommandServer, ServerSpanIsNamedAfterTheMethodChildOfTheCallerAndEndedBeforeTheReply) {
    namespace trace = opentelemetry::trace;
    std::mutex mutex;
    std::vector<trace::SpanData> ended;
    auto previous = trace::Provider::GetTracerProvider();
    // The global tracer provider is replaced by one that records each ended span under the mutex;
    // the previous provider is put back at the end.
    trace::Provider::SetTracerProvider(std::make_shared<trace::SimpleTracerProvider>([&](const trace::SpanData& span) {
        std::lock_guard lock(mutex);
        ended.push_back(span);
    }));
    const std::string traceId = "0af7651916cd43dd8448eb211c80319c";
    const std::string parentId = "b7ad6b7169203331";
    const std::string traceparent = "00-" + traceId + "-" + parentId + "-01";
    const Method& m = method("AuxCmds", "Light");
    struct Case {
        const char* name;
        Form form;
        bool later;
        std::optional<std::string> context;
        bool failing;
    };
    const std::vector<Case> cases = {
        {"sync, no trace context", Form::Sync, false, std::nullopt, false},
        {"sync", Form::Sync, false, traceparent, false},
        {"async completed later", Form::Async, true, traceparent, false},
        {"async failing later", Form::Async, true, traceparent, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.form);
        if (c.later) {
            // failing is captured by value so the lambda does not depend on the loop's current
            // case.
            script().async = [this, failing = c.failing](auto&, auto&) {
                return later.complete([failing](auto& p) {
                    failing ? p.set_exception(std::runtime_error("late")) : p.set_value("late");
                });
            };
        }
        {
            std::lock_guard lock(mutex);
            ended.clear();
        }
        auto reply = call(m, {test::frame0("/AuxCmds"), test::yrkHeader(m.typeHash, c.context), m.request(m.n, nullptr)});
        ASSERT_TRUE(reply);
        // A future that fails later gives code 7, and its span must still end.
        EXPECT_EQ(reply->code, c.failing ? 7 : 0);
        std::lock_guard lock(mutex);
        if (!c.context) {
            // Without a trace context, no server span is ended.
            EXPECT_TRUE(ended.empty());
            continue;
        }
        // The span is checked right after the reply arrives, with no waiting, so it must have
        // ended before the reply was sent; its name is Interface::Method, and its trace and parent
        // ids come from the caller's traceparent.
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].name, "AuxCmds::Light");
        EXPECT_EQ(ended[0].kind, trace::SpanKind::kServer);
        EXPECT_EQ(ended[0].context.traceId, traceId);
        EXPECT_EQ(ended[0].parentSpanId, parentId);
        // Pending completions are joined and the script is reset so the next case starts clean.
        later.joinAll();
        script().reset();
    }
    trace::Provider::SetTracerProvider(previous);
}

// ---------------------------------------------------------------- failures

TEST_F(CommandServer, QelExceptionsTravelAsDataWithTheirDescription) {
    const Method& m = method("TrackCmds", "SetTargetAltAz");
    struct Case {
        const char* name;
        Form form;
        std::function<void()> arrange;
        std::string description;
    };
    generated::yrk::qelif::QelException message;
    message.set_description("from a message");
    const std::vector<Case> cases = {
        {"sync QelException", Form::Sync,
         [] { script().sync = [](auto&, auto&) -> std::string { throw qelif::QelException("axis blocked"); }; },
         "axis blocked"},
        {"sync QelExceptionImpl", Form::Sync,
         [&] {
             // message is copied into the lambda, so each throw builds a QelExceptionImpl from
             // that copy.
             script().sync = [message](auto&, auto&) -> std::string { throw qelif::yrk::QelExceptionImpl(message); };
         },
         "from a message"},
        {"async QelExceptionImpl through the future", Form::Async,
         [&] {
             script().async = [this, message](auto&, auto&) {
                 return later.complete(
                     [message](auto& p) { p.set_exception(qelif::yrk::QelExceptionImpl(message)); });
             };
         },
         "from a message"},
        {"async QelException with empty description", Form::Async,
         [] {
             script().async = [](auto&, auto&) {
                 // The future is already failed when it is returned, so no Later thread is
                 // involved.
                 return boost::make_exceptional_future<std::string>(qelif::QelException(""));
             };
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.form);
        c.arrange();
        auto reply = callSample(m);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->code, 0);
        EXPECT_EQ(reply->member, m.n);
        EXPECT_FALSE(reply->retval);
        EXPECT_EQ(reply->qelDescription, c.description);
        later.joinAll();
        script().reset();
    }
}

struct Throwing {
    const char* name;
    Form form;
    std::function<void(Later&)> arrange;
    std::optional<std::string> message;
};

// e is copied into both lambdas and thrown by value each time the implementation is called.
template <class E>
std::function<void(Later&)> syncThrows(E e) {
    return [e](Later&) { script().sync = [e](auto&, auto&) -> std::string { throw e; }; };
}

template <class E>
std::function<void(Later&)> futureFails(E e) {
    // later is captured by reference, so the Later passed in must outlive the script; the
    // fixture's member does.
    return [e](Later& later) {
        script().async = [e, &later](auto&, auto&) { return later.complete([e](auto& p) { p.set_exception(e); }); };
    };
}

// A QelException whose description cannot be read: its reply cannot be built.
struct UnreadableQelException : qelif::QelException {
    // With getDesc throwing, building the QEL reply fails, and the expected text is "Failed to
    // send reply: " followed by the thrown text.
    std::string getDesc() const override { throw std::runtime_error("no description"); }
};

// Any failure other than a QelException gives code 7 with no member, carrying what() or "Unknown"
// for values that are not exceptions; after each case the service must still answer a good
// request.
TEST_F(CommandServer, EveryOtherFailureIsAnUnhandledExceptionReplyWithItsText) {
    const Method& m = method("AltCmds", "Move");
    const std::vector<Throwing> cases = {
        {"sync runtime_error keeps its text", Form::Sync, syncThrows(std::runtime_error("motor fault")), "motor fault"},
        {"sync TimeoutException", Form::Sync, syncThrows(vek::qam::TimeoutException("timeout")), "timeout"},
        {"sync QamException with empty text", Form::Sync, syncThrows(vek::qam::QamException("")), ""},
        {"sync non-exception value", Form::Sync, syncThrows(42), "Unknown"},
        {"async TimeoutException", Form::Async, futureFails(vek::qam::TimeoutException("timeout")), "timeout"},
        {"async runtime_error", Form::Async, futureFails(std::runtime_error("late fault")), "late fault"},
        {"async non-exception value", Form::Async, futureFails(std::make_exception_ptr(42)), "Unknown"},
        {"async method throws instead of returning a future", Form::Async,
         [](Later&) {
             script().async = [](auto&, auto&) -> vek::qam::future<std::string> {
                 throw std::runtime_error("thrown by the method");
             };
         },
         "thrown by the method"},
        {"async method throws a non-exception", Form::Async,
         [](Later&) { script().async = [](auto&, auto&) -> vek::qam::future<std::string> { throw 7; }; }, "Unknown"},
        {"async reply that cannot be built", Form::Async, futureFails(UnreadableQelException()),
         "Failed to send reply: no description"},
        {"async method returns no future", Form::Async,
         [](Later&) { script().async = [](auto&, auto&) { return vek::qam::future<std::string>(); }; },
         "The implementation returned no future"},
    };
    for (const Throwing& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.form);
        c.arrange(later);
        auto reply = callSample(m);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->code, 7);
        EXPECT_EQ(reply->message, c.message);
        EXPECT_EQ(reply->member, 0);
        // The service goes on serving.
        later.joinAll();
        script().reset();
        auto next = callSample(m);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->code, 0);
    }
}

// One server thread builds every reply of its services: nothing of one reply
// (a description, an error text, a large result, another method's output)
// may show in the next.
TEST_F(CommandServer, EachReplyCarriesOnlyItsOwnOutcome) {
    const Method& move = method("AltCmds", "Move");
    const Method& velocity = method("AltCmds", "MoveVelocity");
    // 200 * 1024 gives a result of 204800 bytes.
    const std::string large(200 * 1024, 'x');
    struct Step {
        const char* name;
        const Method& m;
        std::function<std::string()> outcome;
        int code;
        std::optional<std::string> message;
        int member;
        std::optional<std::string> retval;
        std::optional<std::string> qelDescription;
    };
    const std::vector<Step> steps = {
        {"qel exception", move, [] () -> std::string { throw qelif::QelException("axis blocked"); }, 0, std::nullopt,
         move.n, std::nullopt, "axis blocked"},
        {"result after a qel exception", move, [] { return std::string("moved"); }, 0, std::nullopt, move.n, "moved",
         std::nullopt},
        {"failure", move, [] () -> std::string { throw std::runtime_error("motor fault"); }, 7, "motor fault", 0,
         std::nullopt, std::nullopt},
        {"large result after a failure", move, [&] { return large; }, 0, std::nullopt, move.n, large, std::nullopt},
        {"small result after a large one", move, [] { return std::string("ok"); }, 0, std::nullopt, move.n, "ok",
         std::nullopt},
        {"another method's result", velocity, [] { return std::string("v"); }, 0, std::nullopt, velocity.n, "v",
         std::nullopt},
        {"empty result after another method's", move, [] { return std::string(); }, 0, std::nullopt, move.n, "",
         std::nullopt},
    };
    start(Form::Sync);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // step is captured by reference; this is valid because steps outlives every call made in
        // this loop.
        script().sync = [&step](auto&, auto&) { return step.outcome(); };
        auto reply = callSample(step.m);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->parsed);
        EXPECT_EQ(reply->code, step.code);
        EXPECT_EQ(reply->message, step.message);
        EXPECT_EQ(reply->member, step.member);
        EXPECT_EQ(reply->retval, step.retval);
        EXPECT_EQ(reply->qelDescription, step.qelDescription);
    }
}

// A promise that is destroyed without a value breaks its future, and the reply must carry
// broken_promise's text and log it under zoc.qam.yrk.server.
TEST_F(CommandServer, BrokenPromiseIsLoggedAndAnswered) {
    vek::qam::testing::LogCapture logs;
    start(Form::Async);
    script().async = [this](auto&, auto&) {
        auto promise = std::make_shared<boost::promise<std::string>>();
        auto future = promise->get_future();
        // The implementation drops its promise unset, on another thread.
        later.run([promise]() mutable { promise.reset(); });
        return future;
    };
    auto reply = callSample(method("FlCmds", "SetAir"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, 7);
    ASSERT_TRUE(reply->message);
    EXPECT_EQ(*reply->message, boost::broken_promise().what());
    EXPECT_TRUE(logs.contains("zoc.qam.yrk.server", *reply->message));
}

// ---------------------------------------------------------------- context

TEST_F(CommandServer, ImplementationFindsTheRequestsServerContext) {
    start(Form::Sync);
    std::shared_ptr<vek::qam::Qam> seen;
    std::string amiFailure;
    script().sync = [&](const std::string& name, const std::string& arguments) {
        // During a synchronous call, the provider returns the context of the request being served
        // on this thread.
        auto* context = vek::qam::rr::ServerContextProvider::getInstanceAs<vek::qam::rr::ServerContext<std::string>>();
        if (context) {
            seen = context->getQam();
            try {
                // createAmi is expected to throw IllegalStateException with "Non AMI request" for
                // an ordinary request.
                context->createAmi();
            } catch (const vek::qam::IllegalStateException& e) {
                amiFailure = e.what();
            }
        }
        return test::Script::echo(name, arguments);
    };
    const Method& m = method("M5PosCmds", "SetPosition");
    ASSERT_TRUE(callSample(m));
    EXPECT_EQ(seen, server->qamRef);
    EXPECT_EQ(amiFailure, "Non AMI request");

    // The context refers to the caller's pointer: a later request sees what it holds then.
    auto other = vek::qam::YrkQam::create();
    server->qamRef = other;
    ASSERT_TRUE(callSample(m));
    EXPECT_EQ(seen, other);
    // qamRef is restored so the server ends the test with the Qam it started with.
    server->qamRef = server->qam;
}

// ---------------------------------------------------------------- lifetimes

// A reply held back by the implementation until the test releases it.
struct HeldReply {
    std::mutex mutex;
    std::condition_variable arrived;
    std::shared_ptr<boost::promise<std::string>> promise;

    void hold() {
        script().async = [this](auto&, auto&) {
            auto p = std::make_shared<boost::promise<std::string>>();
            auto f = p->get_future();
            std::lock_guard lock(mutex);
            promise = p;
            arrived.notify_all();
            return f;
        };
    }
    std::shared_ptr<boost::promise<std::string>> wait() {
        std::unique_lock lock(mutex);
        // The wait is bounded at 5 s; on timeout, null is returned and the callers' ASSERT reports
        // it.
        arrived.wait_for(lock, std::chrono::seconds(5), [this] { return promise != nullptr; });
        // exchange hands the promise over and clears the field, so the next held request is
        // awaited afresh.
        return std::exchange(promise, nullptr);
    }
};

// An asynchronous implementation that keeps its entity arguments and answers
// later, when the test says so.
struct KeepingTrack : test::AsyncTrackCmds {
    // The mutex guards kept and answers, which the server thread fills while the test thread reads
    // them.
    std::mutex mutex;
    std::vector<std::shared_ptr<vorel::PresetArgs>> kept;
    std::vector<std::shared_ptr<boost::promise<std::string>>> answers;

    // Returns the future of an unset promise, so every reply waits until the test sets the answer.
    vek::qam::future<std::string> Preset(const std::shared_ptr<vorel::PresetArgs>& args) override {
        auto answer = std::make_shared<boost::promise<std::string>>();
        std::lock_guard lock(mutex);
        kept.push_back(args);
        answers.push_back(answer);
        return answer->get_future();
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return kept.size();
    }
};

TEST_F(CommandServer, EntityArgumentKeptByTheImplementationOutlivesItsRequest) {
    start(Form::Async);
    auto keeping = std::make_shared<KeepingTrack>();
    // The default /TrackCmds service is replaced by one whose implementation keeps its arguments.
    server->server->unregisterService("/TrackCmds");
    generated_yrk_Server_registerService_vorel_AsyncTrackCmds(server->server.get(), keeping, "/TrackCmds", nullptr,
                                                              server->qamRef);
    const Method& m = method("TrackCmds", "Preset");
    constexpr int requests = 4;
    // Four Preset requests are sent without waiting, each carrying ra 100.0 + i.
    for (int i = 0; i < requests; ++i) {
        gen::TrackCmds_Request request;
        ASSERT_TRUE(request.ParseFromString(m.request(m.n, nullptr)));
        request.mutable_data()->mutable_preset()->mutable_targetargs()->set_ra(100.0 + i);
        dealer->send(frames(m, request.SerializeAsString(), m.typeHash));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls every 5 ms, for up to 5 s, until all four requests have reached the implementation.
    while (keeping->count() < requests && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(keeping->count(), static_cast<std::size_t>(requests));

    // Every request is dispatched and gone; the arguments still hold their own values.
    std::lock_guard lock(keeping->mutex);
    for (int i = 0; i < requests; ++i) {
        EXPECT_EQ(keeping->kept[i]->getRa(), 100.0 + i) << "argument " << i;
        // The answer echoes the kept argument; for i = 0 that is "ra 100.000000", since
        // std::to_string formats a double with six decimals.
        keeping->answers[i]->set_value("ra " + std::to_string(keeping->kept[i]->getRa()));
    }
    // Replies are expected in the order the requests were sent.
    for (int i = 0; i < requests; ++i) {
        auto reply = dealer->receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(m.decode(reply->back()).retval, "ra " + std::to_string(100.0 + i));
    }
}

TEST_F(CommandServer, ReplyPendingWhileTheServiceIsUnregisteredStillArrives) {
    start(Form::Async);
    HeldReply held;
    held.hold();
    const Method& m = method("AzCmds", "Reset");
    dealer->send(frames(m, m.request(m.n, nullptr), m.typeHash));
    auto promise = held.wait();
    ASSERT_TRUE(promise);
    // The service is unregistered after the request was dispatched and before its answer was set;
    // the reply must still arrive with code 0.
    server->server->unregisterService("/AzCmds");
    promise->set_value("late but delivered");
    auto reply = dealer->receive();
    ASSERT_TRUE(reply);
    auto decoded = m.decode(reply->back());
    EXPECT_EQ(decoded.code, 0);
    EXPECT_EQ(decoded.retval, "late but delivered");
}

TEST_F(CommandServer, ReplyPendingWhenTheServerGoesAwayIsDroppedSafely) {
    // The same pending reply is tried twice: once with the server only closed, and once with it
    // also destroyed.
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "server destroyed" : "server closed");
        start(Form::Async);
        HeldReply held;
        held.hold();
        const Method& m = method("AzCmds", "Enable");
        dealer->send(frames(m, m.request(m.n, nullptr), m.typeHash));
        auto promise = held.wait();
        ASSERT_TRUE(promise);
        server->server->close();
        if (destroy) {
            server->server.reset();
        }
        // Completing the future now must neither crash nor throw at the completer.
        EXPECT_NO_THROW(promise->set_value("nobody listens"));
        EXPECT_NO_THROW(promise.reset());
        // No reply may reach the dealer within 200 ms.
        EXPECT_FALSE(dealer->receive(std::chrono::milliseconds(200)));
    }
}

}  // namespace

namespace {

TEST(Dispatcher, NamesItsServiceAndDescribesTheAsynchronousInterface) {
    std::shared_ptr<vek::qam::Qam> qam;
    // The dispatcher reports the service name it was given and the asynchronous interface's
    // service description.
    vorel::yrk::AsyncTrackCmdsImpl dispatcher(nullptr, std::make_shared<test::AsyncTrackCmds>(), "/track", qam);
    const vek::qam::rr::YrkRrEntity& entity = dispatcher;
    EXPECT_EQ(entity.serviceName(), "/track");
    EXPECT_EQ(entity.serviceDescription(), vorel::AsyncTrackCmds::serviceDescription());

    // An entity that overrides only processRequest shows the base class's defaults: an empty name
    // and an empty description.
    struct Bare : vek::qam::rr::YrkRrEntity {
        void processRequest(zmq::socket_t&, const std::string&, const std::string&, const std::string&,
                            const vek::qam::yrk::rr::YrkHeader&) override {}
    } bare;
    EXPECT_EQ(bare.serviceName(), "");
    EXPECT_EQ(bare.serviceDescription(), "");
}

// The adapter serving a synchronous implementation hands on each failure in a
// form its caller can catch by type.
TEST(SyncAdapter, FailuresOfTheImplementationReachTheFutureCatchableByType) {
    // The expected outcomes require the adapter to deliver a logic_error as a runtime_error that
    // keeps its text, and a thrown int as an int.
    struct Case {
        const char* name;
        std::function<std::string(const std::string&, const std::string&)> fail;
        std::string expected;
    } cases[] = {
        {"qel exception", [](auto&, auto&) -> std::string { throw qelif::QelException("brake fault"); },
         "QelException:brake fault"},
        {"std exception", [](auto&, auto&) -> std::string { throw std::logic_error("motor hot"); },
         "runtime_error:motor hot"},
        {"non-exception value", [](auto&, auto&) -> std::string { throw 42; }, "int:42"},
    };
    vorel::AsyncAltCmdsImplWrapper adapter(std::make_shared<test::SyncAltCmds>());
    for (const auto& c : cases) {
        script().sync = c.fail;
        // The failure must surface from result.get(), not from the call to Reset.
        auto result = adapter.Reset();
        std::string outcome;
        try {
            outcome = "value:" + result.get();
        } catch (const qelif::QelException& e) {
            outcome = "QelException:" + e.getDesc();
        } catch (const std::runtime_error& e) {
            outcome = std::string("runtime_error:") + e.what();
        } catch (int value) {
            outcome = "int:" + std::to_string(value);
        } catch (...) {
            if (!std::current_exception())
                throw;  // a forced unwind (the thread is being ended) must go on
            outcome = "something else";
        }
        EXPECT_EQ(outcome, c.expected) << c.name;
    }
    script().reset();
}

TEST(ServerContextProvider, InstallingAContextReplacesAndDestroysThePreviousOneOfThisThreadOnly) {
    using vek::qam::rr::ServerContext;
    using vek::qam::rr::ServerContextProvider;
    struct Counted : ServerContext<std::string> {
        explicit Counted(std::atomic<int>& destroyed) : destroyed(destroyed) {}
        ~Counted() override { ++destroyed; }
        std::shared_ptr<vek::qam::Qam> getQam() const override { return {}; }
        std::shared_ptr<boost::promise<std::string>> createAmi() override { return {}; }
        std::atomic<int>& destroyed;
    };
    std::atomic<int> destroyed{0};
    std::unique_ptr<ServerContext<std::string>> first = std::make_unique<Counted>(destroyed);
    auto* firstRaw = first.get();
    // setInstance takes the unique_ptr by reference and empties it, so the provider owns the
    // context from then on.
    ServerContextProvider::setInstance(first);
    EXPECT_FALSE(first);
    EXPECT_EQ(ServerContextProvider::getInstanceAs<ServerContext<std::string>>(), firstRaw);

    // Contexts are per thread: a new thread starts with none, and the context it installs is
    // destroyed when the thread ends, leaving this thread's context untouched.
    std::thread([&] {
        EXPECT_EQ(ServerContextProvider::getInstance(), nullptr);
        std::unique_ptr<ServerContext<std::string>> other = std::make_unique<Counted>(destroyed);
        ServerContextProvider::setInstance(other);
    }).join();
    EXPECT_EQ(destroyed.load(), 1);  // the other thread's context went with its thread
    EXPECT_EQ(ServerContextProvider::getInstanceAs<ServerContext<std::string>>(), firstRaw);

    std::unique_ptr<ServerContext<std::string>> second = std::make_unique<Counted>(destroyed);
    // Installing a new context destroys the one it replaces, and installing an empty pointer
    // destroys the current one and leaves none.
    ServerContextProvider::setInstance(second);
    EXPECT_EQ(destroyed.load(), 2);
    std::unique_ptr<ServerContext<std::string>> none;
    ServerContextProvider::setInstance(none);
    EXPECT_EQ(destroyed.load(), 3);
    EXPECT_EQ(ServerContextProvider::getInstance(), nullptr);
}

}  // namespace
