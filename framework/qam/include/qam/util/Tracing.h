#pragma once
// Tracing helpers of the qam core over the tracing API: spans around requests,
// their trace context as a W3C traceparent text, and a per-thread scope of the
// active span.
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "opentelemetry/trace/Span.h"

namespace vek::qam::util::tracing {

using Attribute = std::pair<std::string_view, opentelemetry::trace::AttributeValue>;

// A client span "<service>/<operation>" with the given attributes. Its parent
// is the calling thread's active span unless newTrace is true. Empty when the
// provider gives no tracer.
std::shared_ptr<opentelemetry::trace::Span> startSpan(std::string_view service, std::string_view operation,
                                                      std::initializer_list<Attribute> attributes,
                                                      bool newTrace = false);

// A span named operation of the given kind whose parent is the trace context
// (a traceparent text); a new trace when the text is not a valid context.
std::shared_ptr<opentelemetry::trace::Span> createSpan(std::string_view service, std::string_view operation,
                                                       const std::string& traceContext,
                                                       opentelemetry::trace::SpanKind kind);

// The span's context as a traceparent text; empty for an empty span.
std::string serializeSpan(const std::shared_ptr<opentelemetry::trace::Span>& span);

// While a Scope lives, its span is the active span of the thread that made it.
class Scope {
public:
    virtual ~Scope() = default;
};

class ScopeManager {
public:
    virtual ~ScopeManager() = default;
    // The calling thread's active span, or empty.
    virtual std::shared_ptr<opentelemetry::trace::Span> activeSpan() = 0;
    // Makes span the calling thread's active span until the returned scope ends.
    virtual std::shared_ptr<Scope> activate(const std::shared_ptr<opentelemetry::trace::Span>& span) = 0;
};

class ScopeManagerFactory {
public:
    static std::shared_ptr<ScopeManager> getScopeManager();
};

}  // namespace vek::qam::util::tracing
