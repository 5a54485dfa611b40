/*
 * Implements the tracing API. Spans get random lower-case hex ids and record attributes until End,
 * which hands one copy of their data to the exporter. A tracer starts spans that inherit a valid
 * parent's trace id and sampled flag. The simple provider caches one tracer per name, and the
 * process-wide provider sits in a slot guarded by a mutex.
 */
#include "opentelemetry/trace/Span.h"

#include <array>
#include <random>

namespace opentelemetry::trace {

namespace {

std::string randomHex(std::size_t digits) {
    // One engine per thread, seeded once, so drawing ids needs no lock.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(digits);
    while (out.size() < digits) {
        auto bits = engine();
        // Each 64-bit draw yields up to 16 hex digits, lowest nibble first: a 32-digit trace id
        // takes two draws.
        for (int i = 0; i < 16 && out.size() < digits; ++i, bits >>= 4)
            out.push_back(hex[bits & 0xf]);
    }
    return out;
}

bool isLowerHex(std::string_view s) {
    // A table and no early exit: the digits of ids are random, and a branch
    // per digit mispredicted on every incoming request.
    static constexpr auto table = [] {
        std::array<unsigned char, 256> t{};
        for (int c = '0'; c <= '9'; ++c)
            t[c] = 1;
        for (int c = 'a'; c <= 'f'; ++c)
            t[c] = 1;
        return t;
    }();
    // The AND stays 1 only if every character is a lower-case hex digit; an empty view gives true.
    unsigned all = 1;
    for (char c : s)
        all &= table[static_cast<unsigned char>(c)];
    return all != 0;
}

std::mutex providerMutex;
std::shared_ptr<TracerProvider>& providerSlot() {
    // Never destroyed: it is made at the first span, and static destructors
    // and exit handlers registered before that may still start spans.
    static auto* provider = new std::shared_ptr<TracerProvider>(std::make_shared<SimpleTracerProvider>());
    return *provider;
}

}  // namespace

std::string SpanContext::ToTraceparent() const {
    return "00-" + traceId + "-" + spanId + (sampled ? "-01" : "-00");
}

// 2+1+32+1+16+1+2 = 55 characters. Upper-case digits, version "ff" and all-zero ids are rejected.
// Every rejection returns empty ids, which IsValid reports as invalid.
SpanContext SpanContext::FromTraceparent(std::string_view text) {
    // version(2) - trace id(32) - span id(16) - flags(2)
    if (text.size() != 55 || text[2] != '-' || text[35] != '-' || text[52] != '-')
        return {};
    auto version = text.substr(0, 2), trace = text.substr(3, 32), span = text.substr(36, 16),
         flags = text.substr(53, 2);
    if (!isLowerHex(version) || !isLowerHex(trace) || !isLowerHex(span) || !isLowerHex(flags) || version == "ff")
        return {};
    if (trace.find_first_not_of('0') == std::string_view::npos || span.find_first_not_of('0') == std::string_view::npos)
        return {};
    SpanContext c;
    c.traceId = std::string(trace);
    c.spanId = std::string(span);
    // The sampled bit is the lowest bit of the last hex digit.
    const char last = flags[1];
    // Flags "01" give 1 and are sampled; "02" are not sampled; "0b" give 11 and are sampled.
    c.sampled = ((last >= 'a' ? last - 'a' + 10 : last - '0') & 1) != 0;
    return c;
}

Span::Span(SpanData data, Exporter exporter) : data_(std::move(data)), exporter_(std::move(exporter)) {
    data_.start = std::chrono::system_clock::now();
}

// A span dropped without End is still ended and exported here.
Span::~Span() { End(); }

void Span::SetAttribute(std::string_view key, AttributeValue value) {
    std::lock_guard lock(mutex_);
    // Attributes set after End are dropped, and setting a key again overwrites it.
    if (!ended_)
        data_.attributes[std::string(key)] = std::move(value);
}

// ended_ is set under the lock, so concurrent calls export once. The exporter runs outside the
// lock on a copy: calling GetContext from it would otherwise deadlock on the non-recursive mutex.
void Span::End() {
    SpanData copy;
    {
        std::lock_guard lock(mutex_);
        if (ended_)
            return;
        ended_ = true;
        data_.end = std::chrono::system_clock::now();
        if (!exporter_)
            return;
        copy = data_;
    }
    exporter_(copy);
}

SpanContext Span::GetContext() const {
    std::lock_guard lock(mutex_);
    return data_.context;
}

bool Span::IsEnded() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

Tracer::Tracer(std::string name, Span::Exporter exporter) : name_(std::move(name)), exporter_(std::move(exporter)) {}

// Each span gets a fresh span id. Without a valid parent it starts a new trace and keeps the
// default sampled flag, true.
std::shared_ptr<Span> Tracer::StartSpan(std::string_view name, SpanKind kind, const SpanContext& parent) {
    SpanData data;
    data.name = std::string(name);
    data.kind = kind;
    data.context.spanId = randomHex(16);
    if (parent.IsValid()) {
        data.context.traceId = parent.traceId;
        data.context.sampled = parent.sampled;
        data.parentSpanId = parent.spanId;
    } else {
        data.context.traceId = randomHex(32);
    }
    return std::make_shared<Span>(std::move(data), exporter_);
}

// Version and schema URL are ignored: tracers are cached by name alone.
std::shared_ptr<Tracer> SimpleTracerProvider::GetTracer(std::string_view name, std::string_view, std::string_view) {
    std::lock_guard lock(mutex_);
    if (auto it = tracers_.find(name); it != tracers_.end())
        return it->second;
    auto tracer = std::make_shared<Tracer>(std::string(name), exporter_);
    tracers_.emplace(std::string(name), tracer);
    return tracer;
}

// Returns a copy of the pointer, taken under the lock, so a concurrent replacement cannot free the
// provider the caller holds.
std::shared_ptr<TracerProvider> Provider::GetTracerProvider() {
    std::lock_guard lock(providerMutex);
    return providerSlot();
}

// Tracers already handed out keep the exporter they were made with.
void Provider::SetTracerProvider(std::shared_ptr<TracerProvider> provider) {
    std::lock_guard lock(providerMutex);
    providerSlot() = std::move(provider);
}

}  // namespace opentelemetry::trace
