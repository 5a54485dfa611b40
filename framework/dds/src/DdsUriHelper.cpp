#include <charconv>

#include "qam/DdsQam.h"
#include "qam/QamException.h"

namespace vek::qam {

namespace {

// The highest domain id for which the RTPS port mapping gives valid ports.
constexpr int maxDomainId = 232;

// Empty when uri is a DDS URI, else what is wrong with it.
std::string uriFault(const Uri& uri) {
    if (uri.scheme() != "dds")
        return "scheme is not dds";
    if (uri.has_query() || !uri.fragment().empty())
        return "query and fragment are not allowed";
    const std::string domain = uri.host();
    // Comparing with the whole authority rejects anything in it beyond the host.
    if (domain.empty() || uri.authority() != domain)
        return "authority must be the domain id alone";
    int id = -1;
    auto [end, ec] = std::from_chars(domain.data(), domain.data() + domain.size(), id);
    // The end check rejects trailing text: "7x" parses 7 but fails here; "-1" fails the range.
    if (ec != std::errc() || end != domain.data() + domain.size() || id < 0 || id > maxDomainId)
        return "domain id must be a whole number from 0 to " + std::to_string(maxDomainId);
    return {};
}

std::string topicOf(const Uri& uri) {
    const std::string path = uri.path();
    // "/a" gives "a"; "/" and "/a/" give no topic.
    if (path.size() < 2 || path.front() != '/' || path.back() == '/')
        return {};
    return path.substr(1);
}

}  // namespace

bool DdsUriHelper::checkUri(const Uri& uri, bool throwOnError) {
    const std::string fault = uriFault(uri);
    if (fault.empty())
        return true;
    if (throwOnError)
        throw QamException("Invalid DDS URI " + uri.string() + ": " + fault);
    return false;
}

bool DdsUriHelper::isPubSubUri(const Uri& uri) { return uriFault(uri).empty() && !topicOf(uri).empty(); }

std::string DdsUriHelper::topic(const Uri& uri, bool throwOnError) {
    std::string name = topicOf(uri);
    if (name.empty() && throwOnError)
        throw QamException("DDS URI " + uri.string() + " names no topic");
    return name;
}

int DdsUriHelper::domainId(const Uri& uri) {
    checkUri(uri, true);
    // checkUri proved the host is digits within range, so stoi cannot fail.
    return std::stoi(uri.host());
}

}  // namespace vek::qam
