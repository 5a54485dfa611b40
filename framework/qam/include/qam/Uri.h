#pragma once
// URIs handed to every factory. A thin value class over Boost.URL's RFC 3986
// parser; it keeps the text it was built from.
#include <compare>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace network {

class uri_syntax_error : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class uri {
public:
    uri();
    // Throws uri_syntax_error when the text is not an absolute RFC 3986 URI.
    explicit uri(const std::string& text);
    explicit uri(const char* text) : uri(std::string(text)) {}

    std::string scheme() const { return scheme_; }
    std::string authority() const { return authority_; }
    std::string host() const { return host_; }
    std::string port() const { return port_; }
    // The port as a number; 0 when the URI has none.
    std::uint16_t port_number() const { return port_number_; }
    std::string path() const { return path_; }
    std::string query() const { return query_; }
    std::string fragment() const { return fragment_; }
    bool has_port() const { return !port_.empty(); }
    bool has_query() const { return has_query_; }
    bool empty() const { return text_.empty(); }
    const std::string& string() const { return text_; }

    friend bool operator==(const uri& a, const uri& b) { return a.text_ == b.text_; }
    friend std::strong_ordering operator<=>(const uri& a, const uri& b) { return a.text_ <=> b.text_; }

private:
    std::string text_, scheme_, authority_, host_, port_, path_, query_, fragment_;
    std::uint16_t port_number_ = 0;
    bool has_query_ = false;
};

}  // namespace network

namespace vek::qam {
using Uri = network::uri;
}
