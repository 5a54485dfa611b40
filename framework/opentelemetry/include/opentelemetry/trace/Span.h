#pragma once
// A minimal tracing API: spans with W3C trace and span ids, a tracer per
// instrumentation name, and a process-wide provider. Ended spans are handed to
// the provider's exporter, if one is set (tests install an in-memory one).
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

namespace opentelemetry::trace {

enum class SpanKind { kInternal, kServer, kClient, kProducer, kConsumer };

using AttributeValue = std::variant<bool, long, double, std::string>;

struct SpanContext {
    std::string traceId;  // 32 lower-case hex digits
    std::string spanId;   // 16 lower-case hex digits
    bool sampled = true;

    bool IsValid() const { return traceId.size() == 32 && spanId.size() == 16; }
    // "00-<trace id>-<span id>-<flags>"
    std::string ToTraceparent() const;
    // The context of a traceparent text; invalid (empty ids) when the text is not one.
    static SpanContext FromTraceparent(std::string_view text);
};

struct SpanData {
    std::string name;
    SpanKind kind = SpanKind::kInternal;
    SpanContext context;
    std::string parentSpanId;
    std::map<std::string, AttributeValue> attributes;
    std::chrono::system_clock::time_point start, end;
};

class Span {
public:
    using Exporter = std::function<void(const SpanData&)>;

    Span(SpanData data, Exporter exporter);
    virtual ~Span();  // ends the span if it was not ended
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

    virtual void SetAttribute(std::string_view key, AttributeValue value);
    // Ends the span once; later calls do nothing.
    virtual void End();
    virtual SpanContext GetContext() const;
    bool IsEnded() const;

private:
    mutable std::mutex mutex_;
    SpanData data_;
    Exporter exporter_;
    bool ended_ = false;
};

class Tracer {
public:
    Tracer(std::string name, Span::Exporter exporter);
    // A new span; a child of parent when parent is valid, else a new trace.
    std::shared_ptr<Span> StartSpan(std::string_view name, SpanKind kind = SpanKind::kInternal,
                                    const SpanContext& parent = {});
    const std::string& Name() const { return name_; }

private:
    std::string name_;
    Span::Exporter exporter_;
};

class TracerProvider {
public:
    virtual ~TracerProvider() = default;
    virtual std::shared_ptr<Tracer> GetTracer(std::string_view name, std::string_view version = "",
                                              std::string_view schemaUrl = "") = 0;
};

// The default provider: every tracer exports ended spans to the exporter set
// here (none by default). A name's tracer is made once and then handed out
// again: instrumented code asks for its tracer on every call.
class SimpleTracerProvider : public TracerProvider {
public:
    explicit SimpleTracerProvider(Span::Exporter exporter = {}) : exporter_(std::move(exporter)) {}
    std::shared_ptr<Tracer> GetTracer(std::string_view name, std::string_view version = "",
                                      std::string_view schemaUrl = "") override;

private:
    Span::Exporter exporter_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Tracer>, std::less<>> tracers_;  // guarded by mutex_
};

class Provider {
public:
    static std::shared_ptr<TracerProvider> GetTracerProvider();
    static void SetTracerProvider(std::shared_ptr<TracerProvider> provider);
};

}  // namespace opentelemetry::trace
