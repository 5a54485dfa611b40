/*
 * Exercises the tracing helpers against test tracer providers. The fixture installs a
 * SimpleTracerProvider whose callback appends every ended SpanData to `ended` under a mutex, and
 * TearDown swaps in a provider without a callback. Each test then starts, scopes or ends spans and
 * checks what reached `ended`, or some other exporter. A separate table test checks
 * SpanContext::FromTraceparent on its own.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "qam/util/Tracing.h"

namespace {

using namespace opentelemetry::trace;
namespace tracing = vek::qam::util::tracing;

// Records ended spans for the duration of a test.
class TracingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The callback appends from whatever thread ends a span, so `ended` is only touched under
        // the mutex.
        Provider::SetTracerProvider(std::make_shared<SimpleTracerProvider>([this](const SpanData& d) {
            std::lock_guard lock(mutex);
            ended.push_back(d);
        }));
    }
    // The replacement provider has no callback, so spans ended after this fixture is gone cannot
    // reach the lambda that captured `this`.
    void TearDown() override { Provider::SetTracerProvider(std::make_shared<SimpleTracerProvider>()); }
    std::mutex mutex;
    std::vector<SpanData> ended;
};

TEST_F(TracingTest, SpanEndsOnceAndOnDestruction) {
    {
        auto span = tracing::startSpan("S", "op", {});
        // Ending twice must export once; `other` is never ended by hand and is exported by its
        // destructor at the closing brace, giving 2 exports in all.
        span->End();
        span->End();
        auto other = tracing::startSpan("S", "other", {});
    }
    EXPECT_EQ(ended.size(), 2u);
}

TEST_F(TracingTest, InvalidContextStartsNewTrace) {
    // Each text is unusable as a parent: empty, not the format at all, an all-zero trace id, and a
    // trace id of non-hex characters.
    for (const std::string& bad : std::vector<std::string>{"", "garbage", "00-" + std::string(32, '0') + "-" + std::string(16, 'a') + "-01",
                                  "00-" + std::string(32, 'G') + "-" + std::string(16, 'a') + "-01"}) {
        auto span = tracing::createSpan("S", "op", bad, SpanKind::kServer);
        ASSERT_TRUE(span);
        EXPECT_TRUE(span->GetContext().IsValid());
        span->End();
        // An empty parentSpanId shows the span became the root of a new trace rather than a child
        // of the bad context.
        EXPECT_TRUE(ended.back().parentSpanId.empty()) << bad;
    }
}

// The parser is on every traced request's path: each field is checked on its
// own, and only the lowest bit of the flags tells sampling.
TEST(TraceparentTest, ReadsIdsAndTheSampledBitAndRejectsWhatIsNotACanonicalContext) {
    const std::string trace = "0af7651916cd43dd8448eb211c80319c", span = "b7ad6b7169203331";
    struct Case {
        std::string text;
        bool valid;
        bool sampled;
    };
    // Columns are text, whether it parses, and the sampled bit. Flags 01 and 0f are sampled and
    // 00, 0e and 02 are not, since only bit 0 counts. Uppercase hex, all-zero ids, version ff, a
    // wrong separator, a 3-digit flags field and an embedded NUL are all rejected. The NUL row
    // keeps the canonical length, so only the character check can reject it.
    const Case cases[] = {
        {"00-" + trace + "-" + span + "-01", true, true},
        {"00-" + trace + "-" + span + "-00", true, false},
        {"00-" + trace + "-" + span + "-0f", true, true},
        {"00-" + trace + "-" + span + "-0e", true, false},
        {"00-" + trace + "-" + span + "-02", true, false},
        {"00-" + trace + "-" + std::string(16, '0') + "-01", false, false},
        {"00-" + std::string(32, '0') + "-" + span + "-01", false, false},
        {"00-" + trace + "-" + "B7ad6b7169203331" + "-01", false, false},
        {"00-" + trace + "-" + span + "-0F", false, false},
        {"00-" + trace + "-" + span + "-0g", false, false},
        {"ff-" + trace + "-" + span + "-01", false, false},
        {"00_" + trace + "-" + span + "-01", false, false},
        {"00-" + trace + "-" + span + "-011", false, false},
        {std::string("00-") + trace.substr(0, 31) + '\0' + "-" + span + "-01", false, false},
    };
    for (const Case& c : cases) {
        const SpanContext context = SpanContext::FromTraceparent(c.text);
        EXPECT_EQ(context.IsValid(), c.valid) << c.text;
        // Ids and the sampled flag are compared only for rows that parse.
        if (c.valid) {
            EXPECT_EQ(context.traceId, trace) << c.text;
            EXPECT_EQ(context.spanId, span) << c.text;
            EXPECT_EQ(context.sampled, c.sampled) << c.text;
        }
    }
}

TEST_F(TracingTest, ScopeMakesSpanTheParentOfNewSpans) {
    auto manager = tracing::ScopeManagerFactory::getScopeManager();
    auto outer = tracing::startSpan("S", "outer", {});
    {
        // The scope makes `outer` active until it is destroyed; spans started meanwhile join its
        // trace, unless the fourth argument is true, which starts a new trace.
        auto scope = manager->activate(outer);
        EXPECT_EQ(manager->activeSpan(), outer);
        auto inner = tracing::startSpan("S", "inner", {});
        EXPECT_EQ(inner->GetContext().traceId, outer->GetContext().traceId);
        auto detached = tracing::startSpan("S", "detached", {}, true);
        EXPECT_NE(detached->GetContext().traceId, outer->GetContext().traceId);
    }
    // Once the scope is gone nothing is active, since nothing was active before it.
    EXPECT_EQ(manager->activeSpan(), nullptr);
}

TEST_F(TracingTest, ATracerIsKeptPerNameAndProviderAndSpansReachTheirProvidersExporter) {
    auto provider = Provider::GetTracerProvider();
    // A tracer is cached per name and provider: the same name gives the same tracer, and another
    // name or provider gives another.
    EXPECT_EQ(provider->GetTracer("S"), provider->GetTracer("S"));
    EXPECT_NE(provider->GetTracer("S"), provider->GetTracer("T"));
    tracing::startSpan("S", "before", {})->End();
    std::vector<std::string> elsewhere;
    Provider::SetTracerProvider(std::make_shared<SimpleTracerProvider>(
        [&](const SpanData& d) { elsewhere.push_back(d.name); }));
    EXPECT_NE(Provider::GetTracerProvider()->GetTracer("S"), provider->GetTracer("S"));
    tracing::startSpan("S", "after", {})->End();
    ASSERT_EQ(ended.size(), 1u);
    // The exported name joins the tracer name and the span name with a slash, e.g. "S" and
    // "before" give "S/before".
    EXPECT_EQ(ended[0].name, "S/before");
    EXPECT_EQ(elsewhere, std::vector<std::string>{"S/after"}) << "the new provider's tracer exports its spans";
}

TEST_F(TracingTest, NoTracerGivesEmptySpans) {
    struct NoTracer : TracerProvider {
        std::shared_ptr<Tracer> GetTracer(std::string_view, std::string_view, std::string_view) override {
            return nullptr;
        }
    };
    // A provider whose GetTracer yields nullptr makes startSpan return nullptr, and serializing a
    // null span gives an empty string.
    Provider::SetTracerProvider(std::make_shared<NoTracer>());
    EXPECT_EQ(tracing::startSpan("S", "op", {}), nullptr);
    EXPECT_EQ(tracing::serializeSpan(nullptr), "");
}

}  // namespace
