// A plug-in with two factory functions, found by name.
#include "zoc_test_plugin.h"

namespace {

// Returns the text fixed at construction.
struct ThingImpl : zoctest::Thing {
    explicit ThingImpl(std::string text) : text(std::move(text)) {}
    std::string describe() const override { return text; }
    std::string text;
};

}  // namespace

// The symbol name joins middleware, entity kind, plug-in and type, which is how the core finds it.
// The caller owns the returned object.
extern "C" __attribute__((visibility("default"))) zoctest::Thing* generated_dds_DataEntity_zoctest_Thing() {
    return new ThingImpl("empty");
}

// Produces "uri qos=N" followed by " k=v" for each property, in the container's iteration order.
extern "C" __attribute__((visibility("default"))) zoctest::Thing* generated_dds_Publisher_zoctest_Thing(
    const std::string& uri, const vek::qam::Qam::PsQosList& qos, const vek::qam::Qam::Properties& properties) {
    std::string text = uri + " qos=" + std::to_string(qos.size());
    for (const auto& [k, v] : properties)
        text += " " + k + "=" + v;
    return new ThingImpl(text);
}
