// Clients against real servers: every method of the seven interfaces, from
// synchronous and asynchronous clients to synchronous and asynchronous
// implementations, failures of the implementation as the client sees them,
// the spans of a call, and data-entity arguments of the application's own
// classes.
#include <mutex>
#include <thread>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "../yrk/entity_test_support.h"
#include "../yrk_server/ServerTestSupport.h"
#include "opentelemetry/trace/Span.h"
#include "qam/QamException.h"
#include "qam/util/Tracing.h"
#include "qelif/yrk/QelExceptionImpl.h"

// Same factory declarations as the client tests, so each client is made directly from the
// plug-in's symbols.
#define E2E_DECLARE_FACTORIES(I, Hash, Methods)                                                              \
    extern "C" ::vorel::I##Async* generated_yrk_Client_vorel_##I##Async(                                     \
        const ::vek::qam::Uri&, const std::vector<std::shared_ptr<::vek::qam::rr::qos::QoS>>&,               \
        const ::vek::qam::Qam::Properties&, const std::shared_ptr<::vek::qam::YrkQam>&);                     \
    extern "C" ::vorel::I##Sync* generated_yrk_Client_vorel_##I##Sync(                                       \
        const ::vek::qam::Uri&, const std::vector<std::shared_ptr<::vek::qam::rr::qos::QoS>>&,               \
        const ::vek::qam::Qam::Properties&, const std::shared_ptr<::vek::qam::YrkQam>&);
VOREL_COMMAND_INTERFACES(E2E_DECLARE_FACTORIES)

namespace {

template <class Impl>
std::shared_ptr<Impl> sampleEntity() {
    // fillAll gives the message values from a running counter starting at 3, and the entity wraps
    // that shared message.
    auto message = std::make_shared<typename Impl::Message>();
    int counter = 3;
    entity_test::fillAll(*message, counter);
    return std::make_shared<Impl>(message);
}

template <class T> T sampleValue();
// 6.5 is exact in binary, so the echoed encoding compares exactly.
template <> double sampleValue<double>() { return 6.5; }
template <> bool sampleValue<bool>() { return true; }
template <class E> E highestOf();
// 28 and 35 are the highest ids the clients accept, as the client tests show.
template <> vorel::AltForwardCommandId highestOf() { return static_cast<vorel::AltForwardCommandId>(28); }
template <> vorel::AzForwardCommandId highestOf() { return static_cast<vorel::AzForwardCommandId>(35); }

std::string resultOf(std::string value) { return value; }
// Waits at most 5 s for an async result and reports "<no result>" instead of blocking.
std::string resultOf(vek::qam::future<std::string> future) {
    if (future.wait_for(boost::chrono::seconds(5)) != boost::future_status::ready)
        return "<no result>";
    return future.get();
}

#define E2E_ARGUMENT_NONE(Type, field)
// Declares a local named after the parameter, so VOREL_ARG can pass it. The string embeds the
// parameter's name, so each method gets distinct text.
#define E2E_ARGUMENT_VALUE(Type, field) auto field = sampleValue<Type>();
#define E2E_ARGUMENT_STRING(Type, field) std::string field = "text \xc3\xa4 " #field;
#define E2E_ARGUMENT_ENUM(Type, field) auto field = highestOf<::vorel::Type>();
#define E2E_ARGUMENT_ENTITY(Type, field) auto field = sampleEntity<::vorel::yrk::Type##Impl>();

// The expected result is test::Script::echo of the method name and TEST_ENCODE_<Kind> of the same
// argument, so a match needs both the right method and the argument's value at the implementation.
#define E2E_METHOD(I, N, M, member, Kind, Type, field, fieldLower)                                        \
    {                                                                                                     \
        SCOPED_TRACE(#I "." #M);                                                                          \
        E2E_ARGUMENT_##Kind(Type, field)                                                                  \
        std::string expected = test::Script::echo(#M, TEST_ENCODE_##Kind(I, M, Type, field, fieldLower)); \
        EXPECT_EQ(resultOf(client.M(VOREL_ARG(Kind, field))), expected);                                  \
    }

#define E2E_INTERFACE(I, Hash, Methods)               \
    template <class C>                                \
    void callEvery##I##Method(C& client) {            \
        Methods(E2E_METHOD)                           \
    }
// Generates one callEvery<I>Method template per interface, usable with either client kind.
VOREL_COMMAND_INTERFACES(E2E_INTERFACE)

namespace trace = opentelemetry::trace;

// Installs a tracer provider that records every ended span, and puts the
// previous one back when it goes. Spans that end later still find the record.
class SpanRecorder {
public:
    // The callback captures the record by shared_ptr, so spans that end after the recorder is gone
    // still have somewhere to go.
    SpanRecorder() : previous(trace::Provider::GetTracerProvider()) {
        trace::Provider::SetTracerProvider(
            std::make_shared<trace::SimpleTracerProvider>([record = record](const trace::SpanData& span) {
                std::lock_guard<std::mutex> lock(record->mutex);
                record->ended.push_back(span);
            }));
    }
    // Restores the provider that was in place before, so later tests trace as before.
    ~SpanRecorder() { trace::Provider::SetTracerProvider(previous); }

    void clear() {
        std::lock_guard<std::mutex> lock(record->mutex);
        record->ended.clear();
    }
    // The spans ended so far, once there are at least n or after 5 s.
    std::vector<trace::SpanData> awaitEnded(std::size_t n) {
        // Polls every 10 ms, 500 times, for 5 s in all. The record is returned as a copy taken
        // under the lock.
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard<std::mutex> lock(record->mutex);
                if (record->ended.size() >= n)
                    return record->ended;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard<std::mutex> lock(record->mutex);
        return record->ended;
    }

private:
    struct Record {
        std::mutex mutex;
        std::vector<trace::SpanData> ended;
    };
    std::shared_ptr<Record> record = std::make_shared<Record>();
    std::shared_ptr<trace::TracerProvider> previous;
};

// The "<missing>" and "<not a string>" markers make a failed comparison show why the attribute did
// not match.
std::string textOf(const trace::SpanData& span, const std::string& key) {
    auto it = span.attributes.find(key);
    if (it == span.attributes.end())
        return "<missing>";
    if (auto text = std::get_if<std::string>(&it->second))
        return *text;
    return "<not a string>";
}

// One call's spans: the client span "<I>/<M>" with its two attributes, a
// child of the caller's active span when there is one, and the server span
// "<I>::<M>", a child of the client span in the same trace.
void expectCallSpans(SpanRecorder& recorder, const std::string& interface, const std::string& method,
                     const trace::SpanContext* active) {
    // Exactly two spans are expected. Any span that is not of client kind is taken as the server
    // one, and its kind is then checked explicitly.
    const auto spans = recorder.awaitEnded(2);
    ASSERT_EQ(spans.size(), 2u);
    const trace::SpanData* client = nullptr;
    const trace::SpanData* server = nullptr;
    for (const auto& span : spans)
        (span.kind == trace::SpanKind::kClient ? client : server) = &span;
    ASSERT_TRUE(client && server) << "one client and one server span";
    EXPECT_EQ(client->name, interface + "/" + method);
    EXPECT_EQ(client->attributes.size(), 2u);
    EXPECT_EQ(textOf(*client, "rpc.system.name"), "grpc");
    EXPECT_EQ(textOf(*client, "rpc.method"), interface + "." + method);
    if (active) {
        EXPECT_EQ(client->context.traceId, active->traceId);
        EXPECT_EQ(client->parentSpanId, active->spanId);
    } else {
        // With no active span the client span is a root, so its parent id is empty.
        EXPECT_EQ(client->parentSpanId, "");
    }
    EXPECT_EQ(server->name, interface + "::" + method);
    EXPECT_EQ(server->kind, trace::SpanKind::kServer);
    EXPECT_EQ(server->context.traceId, client->context.traceId);
    EXPECT_EQ(server->parentSpanId, client->context.spanId);
    EXPECT_NE(server->context.spanId, client->context.spanId);
}

// Clears before each call, so awaitEnded(2) sees only this call's spans. The result is only
// required to arrive.
#define SPAN_METHOD(I, N, M, member, Kind, Type, field, fieldLower)            \
    {                                                                         \
        SCOPED_TRACE(#I "." #M);                                              \
        E2E_ARGUMENT_##Kind(Type, field)                                      \
        recorder.clear();                                                     \
        EXPECT_NE(resultOf(client.M(VOREL_ARG(Kind, field))), "<no result>"); \
        expectCallSpans(recorder, #I, #M, active);                            \
    }

#define SPAN_INTERFACE(I, Hash, Methods)                                                       \
    template <class C>                                                                         \
    void traceEvery##I##Method(C& client, SpanRecorder& recorder, const trace::SpanContext* active) { \
        Methods(SPAN_METHOD)                                                                   \
    }
VOREL_COMMAND_INTERFACES(SPAN_INTERFACE)

// An application's own implementation of each data type: plain members behind
// the getters and setters, nothing of the plug-in's entities.
template <class T>
class AppEntity;
// Each field is a plain value-initialized member behind the overriding getter and setter.
#define APP_ENTITY_FIELD(Kind, FieldType, Accessor, field)                                           \
    VOREL_GETTER_TYPE(Kind, FieldType) get##Accessor() const override { return field##_; }         \
    void set##Accessor(VOREL_SETTER_TYPE(Kind, FieldType) value) override { field##_ = value; }   \
    VOREL_GETTER_TYPE(Kind, FieldType) field##_{};
// The entity has no key: keyEquals is always false, cloneKey returns null and hasKey is false.
// clone copies the whole object.
#define APP_ENTITY(Type, Fields, Hash)                                                                     \
    template <>                                                                                         \
    class AppEntity<::vorel::Type> : public ::vorel::Type {                                             \
    public:                                                                                             \
        std::unique_ptr<::vorel::Type> clone() const override { return std::make_unique<AppEntity>(*this); } \
        bool keyEquals(const ::vorel::Type&) const override { return false; }                           \
        std::unique_ptr<::vorel::Type> cloneKey() const override { return nullptr; }                    \
        bool hasKey() const override { return false; }                                                  \
        Fields(APP_ENTITY_FIELD)                                                                        \
    };
VOREL_DATA_TYPES(APP_ENTITY)
#undef APP_ENTITY
#undef APP_ENTITY_FIELD

// Gives every field of an entity a value of its own, none the default.
#define APP_FILL_DOUBLE(Accessor, FieldType) entity.set##Accessor(0.25 + ++n);
#define APP_FILL_BOOL(Accessor, FieldType) entity.set##Accessor(++n > 0);
#define APP_FILL_STRING(Accessor, FieldType) entity.set##Accessor("app \xc3\xa4 " + std::to_string(++n));
#define APP_FILL_ENUM(Accessor, FieldType) entity.set##Accessor(static_cast<::vorel::FieldType>(1));
#define APP_FILL_ENTITY(Accessor, FieldType)  // no command argument embeds an entity
#define APP_FILL_FIELD(Kind, FieldType, Accessor, field) APP_FILL_##Kind(Accessor, FieldType)
#define APP_FILL(Type, Fields, Hash)                    \
    [[maybe_unused]] void fillDistinct(::vorel::Type& entity) { \
        [[maybe_unused]] int n = 0;                 \
        Fields(APP_FILL_FIELD)                      \
    }
VOREL_DATA_TYPES(APP_FILL)
#undef APP_FILL

// A data-entity argument of the application's own class reaches the
// implementation with the values it held; the caller's object stays its own.
#define APP_CALL_NONE(I, M, Type, field, fieldLower)
#define APP_CALL_VALUE(I, M, Type, field, fieldLower)
#define APP_CALL_STRING(I, M, Type, field, fieldLower)
#define APP_CALL_ENUM(I, M, Type, field, fieldLower)
#define APP_CALL_ENTITY(I, M, Type, field, fieldLower)                                                   \
    {                                                                                                    \
        SCOPED_TRACE(#I "." #M);                                                                         \
        auto field = std::make_shared<AppEntity<::vorel::Type>>();                                      \
        fillDistinct(*field);                                                                            \
        auto reference = std::make_shared<::vorel::yrk::Type##Impl>();                                  \
        fillDistinct(*reference);                                                                        \
        const std::string expected = test::Script::echo(#M, TEST_ENCODE_ENTITY(I, M, Type, reference, fieldLower)); \
        EXPECT_EQ(resultOf(client.M(field)), expected);                                                  \
        EXPECT_EQ(field.use_count(), 1) << "the client keeps no reference to the caller's object";      \
        ++calls;                                                                                         \
    }
#define APP_METHOD(I, N, M, member, Kind, Type, field, fieldLower) APP_CALL_##Kind(I, M, Type, field, fieldLower)
#define APP_INTERFACE(I, Hash, Methods)                       \
    template <class C>                                        \
    void passAppEntitiesTo##I(C& client, int& calls) {        \
        Methods(APP_METHOD)                                   \
    }
VOREL_COMMAND_INTERFACES(APP_INTERFACE)

class EndToEnd : public ::testing::TestWithParam<test::Form> {
protected:
    // Resets the shared server script, so a failing implementation installed by one test does not
    // reach the next.
    void TearDown() override { test::script().reset(); }

    template <class C, class Factory>
    std::unique_ptr<C> client(Factory factory, const std::string& service, const test::Server& server) {
        return std::unique_ptr<C>(
            factory(vek::qam::Uri("yrk://" + server.endpoint + "/" + service), {}, {}, qam));
    }

    std::shared_ptr<vek::qam::YrkQam> qam = vek::qam::YrkQam::create();
};

TEST_P(EndToEnd, EveryMethodReachesTheImplementationAndReturnsItsResult) {
    test::Server server(GetParam());
#define E2E_RUN(I, Hash, Methods)                                                                 \
    {                                                                                             \
        auto asyncClient = client<vorel::I##Async>(generated_yrk_Client_vorel_##I##Async, #I, server); \
        callEvery##I##Method(*asyncClient);                                                       \
        auto syncClient = client<vorel::I##Sync>(generated_yrk_Client_vorel_##I##Sync, #I, server);    \
        callEvery##I##Method(*syncClient);                                                        \
    }
    // Each interface is tried from an async client and then a sync one, against the server form
    // given by the test parameter.
    VOREL_COMMAND_INTERFACES(E2E_RUN)
#undef E2E_RUN
}

TEST_P(EndToEnd, EveryCallOpensAClientSpanAndTheServerSpanIsItsChild) {
    SpanRecorder recorder;
    test::Server server(GetParam());
    namespace tracing = vek::qam::util::tracing;
    // Runs every call twice, first as a root trace and then under an activated caller span whose
    // context the client span must inherit.
    for (bool withActiveSpan : {false, true}) {
        SCOPED_TRACE(withActiveSpan ? "under the caller's active span" : "no active span");
        std::shared_ptr<trace::Span> caller;
        std::shared_ptr<tracing::Scope> scope;
        trace::SpanContext activeContext;
        if (withActiveSpan) {
            caller = tracing::startSpan("Test", "caller", {}, true);
            scope = tracing::ScopeManagerFactory::getScopeManager()->activate(caller);
            activeContext = caller->GetContext();
        }
        // A null context tells expectCallSpans to expect a root client span.
        const trace::SpanContext* active = withActiveSpan ? &activeContext : nullptr;
#define SPAN_RUN(I, Hash, Methods)                                                                     \
    {                                                                                                  \
        auto asyncClient = client<vorel::I##Async>(generated_yrk_Client_vorel_##I##Async, #I, server); \
        traceEvery##I##Method(*asyncClient, recorder, active);                                         \
        auto syncClient = client<vorel::I##Sync>(generated_yrk_Client_vorel_##I##Sync, #I, server);    \
        traceEvery##I##Method(*syncClient, recorder, active);                                          \
    }
        VOREL_COMMAND_INTERFACES(SPAN_RUN)
#undef SPAN_RUN
    }
}

TEST_P(EndToEnd, ArgumentsOfTheApplicationsOwnEntityClassesArriveWithTheirValues) {
    test::Server server(GetParam());
    int calls = 0;
#define APP_RUN(I, Hash, Methods)                                                                      \
    {                                                                                                  \
        auto asyncClient = client<vorel::I##Async>(generated_yrk_Client_vorel_##I##Async, #I, server); \
        passAppEntitiesTo##I(*asyncClient, calls);                                                     \
        auto syncClient = client<vorel::I##Sync>(generated_yrk_Client_vorel_##I##Sync, #I, server);    \
        passAppEntitiesTo##I(*syncClient, calls);                                                      \
    }
    VOREL_COMMAND_INTERFACES(APP_RUN)
#undef APP_RUN
    EXPECT_EQ(calls, 2 * 9) << "every method with a data-entity argument, from both clients";
}

TEST_P(EndToEnd, FailuresOfTheImplementationReachTheCaller) {
    test::Server server(GetParam());
    auto sync = client<vorel::AltCmdsSync>(generated_yrk_Client_vorel_AltCmdsSync, "AltCmds", server);
    auto async = client<vorel::AltCmdsAsync>(generated_yrk_Client_vorel_AltCmdsAsync, "AltCmds", server);
    struct Case {
        const char* name;
        boost::exception_ptr failure;
        std::string expected;
    } cases[] = {
        {"qel exception", boost::copy_exception(qelif::yrk::QelExceptionImpl(qelif::QelException("brake fault"))),
         "QelException:brake fault"},
        {"plain exception", boost::copy_exception(std::runtime_error("motor hot")),
         "UnhandledRemoteException:Code:7 Message:motor hot"},
    };
    for (const auto& c : cases) {
        auto failure = c.failure;
        // The sync implementation rethrows the case's exception, and the async one returns it as
        // an exceptional future, so both server forms fail alike.
        test::script().sync = [failure](const std::string&, const std::string&) -> std::string {
            boost::rethrow_exception(failure);
        };
        test::script().async = [failure](const std::string&, const std::string&) {
            return boost::make_exceptional_future<std::string>(failure);
        };
        for (int viaAsync = 0; viaAsync < 2; ++viaAsync) {
            std::string outcome;
            try {
                // A qel exception reaches the caller as itself. Any other exception arrives as an
                // UnhandledRemoteException with code 7 and the exception's text.
                outcome = "value:" + (viaAsync ? async->Reset().get() : sync->Reset());
            } catch (const qelif::QelException& e) {
                outcome = "QelException:" + e.getDesc();
            } catch (const vek::qam::UnhandledRemoteException& e) {
                outcome = std::string("UnhandledRemoteException:") + e.what();
            } catch (const std::exception& e) {
                outcome = std::string("other:") + e.what();
            }
            EXPECT_EQ(outcome, c.expected) << c.name << (viaAsync ? " async client" : " sync client");
        }
    }
}

// Names the instances "Sync" and "Async" after the server form.
INSTANTIATE_TEST_SUITE_P(Servers, EndToEnd, ::testing::Values(test::Form::Sync, test::Form::Async),
                         [](const auto& info) { return info.param == test::Form::Sync ? "Sync" : "Async"; });

}  // namespace
