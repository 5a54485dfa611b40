/*
 * Starts spans through the global tracer provider and keeps, per thread, a stack of weak
 * references to the spans that live scopes made active. A new span's parent comes from the top of
 * that stack, whose expired entries are dropped as it is read. Ending a scope removes its own
 * entry wherever it sits. Trace contexts cross process boundaries as traceparent text:
 * serializeSpan writes it and createSpan reads it back.
 */
#include "qam/util/Tracing.h"

#include <vector>

namespace vek::qam::util::tracing {

using opentelemetry::trace::Provider;
using opentelemetry::trace::Span;
using opentelemetry::trace::SpanContext;
using opentelemetry::trace::SpanKind;

namespace {

// Weak references keep the stack from holding a finished span alive. The newest activation is at
// the back.
thread_local std::vector<std::weak_ptr<Span>> activeSpans;

class ThreadScope : public Scope {
public:
    explicit ThreadScope(const std::shared_ptr<Span>& span) : span_(span) { activeSpans.push_back(span); }
    // Entries are compared by owner, which still matches after the span has expired and lock()
    // gives nothing. Searching from the back removes the latest activation when a span was
    // activated twice.
    ~ThreadScope() override {
        // Scopes normally end in reverse order; tolerate any order.
        for (auto it = activeSpans.rbegin(); it != activeSpans.rend(); ++it)
            if (!it->owner_before(span_) && !span_.owner_before(*it)) {
                // std::next(it).base() is the forward iterator to the element that it points at.
                activeSpans.erase(std::next(it).base());
                break;
            }
    }

private:
    std::weak_ptr<Span> span_;
};

class ThreadScopeManager : public ScopeManager {
public:
    std::shared_ptr<Span> activeSpan() override {
        // Entries whose span no longer has an owner are popped, so they never hide an older live
        // span below them.
        while (!activeSpans.empty()) {
            if (auto span = activeSpans.back().lock())
                return span;
            activeSpans.pop_back();
        }
        return {};
    }
    std::shared_ptr<Scope> activate(const std::shared_ptr<Span>& span) override {
        return std::make_shared<ThreadScope>(span);
    }
};

std::shared_ptr<opentelemetry::trace::Tracer> tracerFor(std::string_view service) {
    auto provider = Provider::GetTracerProvider();
    // Without a provider there is no tracer, and both span functions then return an empty pointer.
    return provider ? provider->GetTracer(service) : nullptr;
}

}  // namespace

std::shared_ptr<Span> startSpan(std::string_view service, std::string_view operation,
                                std::initializer_list<Attribute> attributes, bool newTrace) {
    auto tracer = tracerFor(service);
    if (!tracer)
        return {};
    SpanContext parent;
    // With newTrace, or without an active span, parent stays a default-constructed SpanContext.
    if (!newTrace)
        if (auto active = ScopeManagerFactory::getScopeManager()->activeSpan())
            parent = active->GetContext();
    // For example, service "nav" and operation "plan" give the span name "nav/plan". createSpan,
    // by contrast, names its span by the operation alone.
    auto span = tracer->StartSpan(std::string(service) + "/" + std::string(operation), SpanKind::kClient, parent);
    for (const auto& [key, value] : attributes)
        span->SetAttribute(key, value);
    return span;
}

std::shared_ptr<Span> createSpan(std::string_view service, std::string_view operation,
                                 const std::string& traceContext, SpanKind kind) {
    auto tracer = tracerFor(service);
    if (!tracer)
        return {};
    return tracer->StartSpan(operation, kind, SpanContext::FromTraceparent(traceContext));
}

std::string serializeSpan(const std::shared_ptr<Span>& span) {
    return span ? span->GetContext().ToTraceparent() : std::string();
}

std::shared_ptr<ScopeManager> ScopeManagerFactory::getScopeManager() {
    // Never destroyed: it is made at the first call, and static destructors
    // and exit handlers registered before that call may still call.
    static const auto* manager = new std::shared_ptr<ScopeManager>(std::make_shared<ThreadScopeManager>());
    return *manager;
}

}  // namespace vek::qam::util::tracing
