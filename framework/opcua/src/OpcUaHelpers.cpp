/*
 * Turns OPC UA values into what the qam layer uses, with open62541. It parses node ids from the
 * "node" query parameters of a URI, after percent-decoding them, and prints node ids back to text.
 * It converts DateTime tick counts to Unix seconds as doubles, with a fallback chain for a value's
 * timestamp and the newest timestamp of a read response. Failures are reported as
 * std::invalid_argument: a bad node id, a URI missing a part it must have, or a variant of the
 * wrong type.
 */
#include "qam/util/OpcUaHelpers.h"

#include <cmath>
#include <stdexcept>

#include <open62541/types_generated_handling.h>

#include "qam/Uri.h"

namespace vek::qam::util {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string percentDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both hex digits must be present: a '%' in either of the last two positions is copied as
        // is.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            // If either digit is not hex, the '%' is kept and the scan goes on from the next
            // character, so "%zz" stays "%zz" while "%2F" becomes '/' (2*16+15 = 47).
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// The Unix epoch as a DateTime tick count: subtracting it makes ticks count from 1970.
constexpr long unixEpochTicks = 116444736000000000L;

}  // namespace

// Only the text between '?' and '#' is searched, and a URI without '?' yields an empty vector. A
// parameter counts only when its name is exactly "node": "node=ns%3D2%3Bs%3DX" yields one id
// parsed from "ns=2;s=X". An empty or unparsable value throws, naming the URI.
std::vector<SharedNodeId> getNodeIds(const std::string& uri) {
    std::vector<SharedNodeId> result;
    const auto q = uri.find('?');
    if (q == std::string::npos)
        return result;
    std::string query = uri.substr(q + 1);
    if (auto hash = query.find('#'); hash != std::string::npos)
        query.resize(hash);
    std::size_t start = 0;
    // "<=" also visits an empty last parameter; the loop ends once start passes size. An empty
    // query runs once and finds nothing.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        const std::string parameter = query.substr(start, end - start);
        const auto eq = parameter.find('=');
        if (eq != std::string::npos && parameter.compare(0, eq, "node") == 0) {
            const std::string text = percentDecode(parameter.substr(eq + 1));
            auto id = SharedNodeId::make();
            // The UA_String points into text's bytes, so text must outlive the parse.
            UA_String s{text.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(text.data()))};
            if (text.empty() || UA_NodeId_parse(id.get(), s) != UA_STATUSCODE_GOOD)
                throw std::invalid_argument("invalid OPC UA node id '" + text + "' in " + uri);
            result.push_back(std::move(id));
        }
        start = end + 1;
    }
    return result;
}

// The printed text is allocated by the library and is cleared after it is copied out. A print
// failure yields a placeholder instead of throwing.
std::string nodeIdToString(const UA_NodeId& id) {
    UA_String out = UA_STRING_NULL;
    if (UA_NodeId_print(&id, &out) != UA_STATUSCODE_GOOD)
        return "<node id>";
    std::string text(reinterpret_cast<const char*>(out.data), out.length);
    UA_String_clear(&out);
    return text;
}

// Example: 15000000 ticks after the epoch split into 1 whole second and a rest of 5000000, giving
// 1.5. Before 1970 both parts come out negative, since division truncates toward zero, and their
// sum is still right.
double unixTimestamp(long dateTime, unsigned short picoseconds) {
    const long ticks = dateTime - unixEpochTicks;
    // Whole seconds and the rest apart, so the rest keeps its precision.
    const long seconds = ticks / 10000000L;
    const long rest = ticks % 10000000L;
    return static_cast<double>(seconds) + static_cast<double>(rest) * 1e-7 + static_cast<double>(picoseconds) * 1e-11;
}

// Tries the source timestamp first, then the server timestamp, then the current time. Picoseconds
// count only where their flag is set.
double dataValueTimestamp(const UA_DataValue& value) {
    if (value.hasSourceTimestamp)
        return unixTimestamp(value.sourceTimestamp, value.hasSourcePicoseconds ? value.sourcePicoseconds : 0);
    if (value.hasServerTimestamp)
        return unixTimestamp(value.serverTimestamp, value.hasServerPicoseconds ? value.serverPicoseconds : 0);
    return unixTimestamp(UA_DateTime_now(), 0);
}

// A null or empty response gives the current time. Otherwise each result uses its own fallback, so
// the maximum is always finite.
double maxDataTimestamp(const UA_ReadResponse* response) {
    if (response == nullptr || response->resultsSize == 0)
        return unixTimestamp(UA_DateTime_now(), 0);
    double newest = -INFINITY;
    for (std::size_t i = 0; i < response->resultsSize; ++i)
        newest = std::max(newest, dataValueTimestamp(response->results[i]));
    return newest;
}

// Either returns true or throws. Path and authority are checked only when asked for.
bool checkUri(const std::string& text, bool requirePath, bool requireAuthority) {
    const network::uri uri(text);  // throws uri_syntax_error, an invalid_argument
    if (requirePath && uri.path().empty())
        throw std::invalid_argument("URI has no path: " + text);
    if (requireAuthority && uri.authority().empty())
        throw std::invalid_argument("URI has no authority: " + text);
    return true;
}

}  // namespace vek::qam::util

namespace vek::qam::icd::opcua::detail {

// Accepts only the expected type with data: a scalar, or an array with at least one element and a
// real data pointer. Otherwise the message names what came instead: "no value", "<type> without
// data" or "empty array of <type>".
void EnsureCorrectType(const char* fieldName, const UA_Variant& variant, const UA_DataType* type) {
    if (variant.type == type && variant.data != nullptr &&
        (UA_Variant_isScalar(&variant) || (variant.arrayLength > 0 && variant.data > UA_EMPTY_ARRAY_SENTINEL)))
        return;
    std::string received = variant.type == nullptr ? "no value" : variant.type->typeName;
    if (variant.type != nullptr && variant.data == nullptr)
        received += " without data";
    else if (variant.type != nullptr && !UA_Variant_isScalar(&variant) && variant.arrayLength == 0)
        received = "empty array of " + received;
    throw std::invalid_argument(std::string("wrong OPC UA value type for ") + fieldName + ": expected " +
                                type->typeName + ", received " + received);
}

}  // namespace vek::qam::icd::opcua::detail
