/*
 * Parses a URI text with Boost.URL and keeps its parts as strings, still percent-encoded except
 * the scheme and port. An unparsable text, or a port that is not a number up to 65535, throws
 * uri_syntax_error.
 */
#include "qam/Uri.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace network {

uri::uri() = default;

uri::uri(const std::string& text) : text_(text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed)
        throw uri_syntax_error("Invalid URI: '" + text + "': " + parsed.error().message());
    const boost::urls::url_view& u = *parsed;
    scheme_ = std::string(u.scheme());
    if (u.has_authority())
        authority_ = std::string(u.encoded_authority());
    host_ = std::string(u.encoded_host());
    // An empty port ("host:") or one longer than five characters is refused before stoul runs, and
    // stoul then checks the range. For example, "8080" becomes 8080.
    if (u.has_port()) {
        port_ = std::string(u.port());
        if (port_.empty() || port_.size() > 5 || std::stoul(port_) > 65535)
            throw uri_syntax_error("Invalid URI: '" + text + "': bad port");
        port_number_ = static_cast<std::uint16_t>(std::stoul(port_));
    }
    path_ = std::string(u.encoded_path());
    // has_query_ tells an empty query ("x?") apart from none, since query_ is empty in both cases.
    has_query_ = u.has_query();
    query_ = std::string(u.encoded_query());
    fragment_ = std::string(u.encoded_fragment());
}

}  // namespace network
