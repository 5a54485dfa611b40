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
        Provider::SetTracerProvider(std::make_shared<SimpleTracerProvider>([this](const SpanData& d) {
            std::lock_guard lock(mutex);
            ended.push_back(d);
        }));
    }
    void TearDown() override { Provider::SetTracerProvider(std::make_shared<SimpleTracerProvider>()); }
    std::mutex mutex;
    std::vector<SpanData> ended;
};

TEST_F(TracingTest, ClientSpanPropagatesAsTraceparentToServerSpan) {
    auto client = tracing::startSpan("AltCmds", "Move", {{"rpc.system.name", "grpc"}, {"rpc.method", "AltCmds.Move"}});
    ASSERT_TRUE(client);
    const std::string context = tracing::serializeSpan(client);
    ASSERT_EQ(context.size(), 55u);
    EXPECT_EQ(context.substr(0, 3), "00-");

    auto server = tracing::createSpan("AltCmds", "AltCmds::Move", context, SpanKind::kServer);
    server->End();
    client->End();
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0].name, "AltCmds::Move");
    EXPECT_EQ(ended[0].kind, SpanKind::kServer);
    EXPECT_EQ(ended[0].context.traceId, client->GetContext().traceId);
    EXPECT_EQ(ended[0].parentSpanId, client->GetContext().spanId);
    EXPECT_EQ(std::get<std::string>(ended[1].attributes.at("rpc.method")), "AltCmds.Move");
}

TEST_F(TracingTest, SpanEndsOnceAndOnDestruction) {
    {
        auto span = tracing::startSpan("S", "op", {});
        span->End();
        span->End();
        auto other = tracing::startSpan("S", "other", {});
    }
    EXPECT_EQ(ended.size(), 2u);
}

TEST_F(TracingTest, InvalidContextStartsNewTrace) {
    for (const std::string& bad : std::vector<std::string>{"", "garbage", "00-" + std::string(32, '0') + "-" + std::string(16, 'a') + "-01",
                                  "00-" + std::string(32, 'G') + "-" + std::string(16, 'a') + "-01"}) {
        auto span = tracing::createSpan("S", "op", bad, SpanKind::kServer);
        ASSERT_TRUE(span);
        EXPECT_TRUE(span->GetContext().IsValid());
        span->End();
        EXPECT_TRUE(ended.back().parentSpanId.empty()) << bad;
    }
}

TEST_F(TracingTest, ScopeMakesSpanTheParentOfNewSpans) {
    auto manager = tracing::ScopeManagerFactory::getScopeManager();
    auto outer = tracing::startSpan("S", "outer", {});
    {
        auto scope = manager->activate(outer);
        EXPECT_EQ(manager->activeSpan(), outer);
        auto inner = tracing::startSpan("S", "inner", {});
        EXPECT_EQ(inner->GetContext().traceId, outer->GetContext().traceId);
        auto detached = tracing::startSpan("S", "detached", {}, true);
        EXPECT_NE(detached->GetContext().traceId, outer->GetContext().traceId);
    }
    EXPECT_EQ(manager->activeSpan(), nullptr);
}

TEST_F(TracingTest, NoTracerGivesEmptySpans) {
    struct NoTracer : TracerProvider {
        std::shared_ptr<Tracer> GetTracer(std::string_view, std::string_view, std::string_view) override {
            return nullptr;
        }
    };
    Provider::SetTracerProvider(std::make_shared<NoTracer>());
    EXPECT_EQ(tracing::startSpan("S", "op", {}), nullptr);
    EXPECT_EQ(tracing::serializeSpan(nullptr), "");
}

}  // namespace
