/*
 * Parses values of the factory properties map on demand. An absent key gives the caller's default,
 * while a present but malformed value throws and never falls back to it.
 */
#include "qam/util/Properties.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "qam/QamException.h"

namespace vek::qam::util {

long getLongProperty(const Qam::Properties& properties, const std::string& key, long def) {
    auto it = properties.find(key);
    if (it == properties.end())
        return def;
    const std::string& text = it->second;
    long value = 0;
    // from_chars must consume the whole text. "12" gives 12, while "12ms", " 12" or "+12" stop
    // early or fail and throw, as does a number outside the range of long.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        throw QamException("Property " + key + " is not a whole number: '" + text + "'");
    return value;
}

std::string getQamProperty(const Qam::Properties& properties, const std::string& key, const std::string& def) {
    auto it = properties.find(key);
    return it == properties.end() ? def : it->second;
}

bool getQamBoolProperty(const Qam::Properties& properties, const std::string& key, bool def) {
    auto it = properties.find(key);
    if (it == properties.end())
        return def;
    std::string v = it->second;
    // Each byte is lower-cased through unsigned char, so tolower never sees a negative value;
    // "TRUE" and "On" thus match. The error message quotes the original text.
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    if (v == "true" || v == "1" || v == "yes" || v == "on")
        return true;
    if (v == "false" || v == "0" || v == "no" || v == "off")
        return false;
    throw QamException("Property " + key + " is not a boolean: '" + it->second + "'");
}

long getReplyTimeQoS(const std::vector<std::shared_ptr<rr::qos::QoS>>& qos) {
    // Entries of other QoS types fail the dynamic cast and are skipped, so the first ReplyTime
    // entry wins.
    for (const auto& entry : qos)
        if (auto replyTime = std::dynamic_pointer_cast<rr::qos::ReplyTime>(entry))
            return static_cast<long>(replyTime->getTimeout().count());
    return 2147483647L;
}

}  // namespace vek::qam::util
