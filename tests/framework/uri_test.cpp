/*
 * Checks network::uri parsing through a parameter table of texts and their expected components,
 * then port numbers, texts that must throw uri_syntax_error, and comparison by text.
 */
#include <gtest/gtest.h>

#include "qam/Uri.h"

namespace {

struct UriCase {
    const char* text;
    const char* scheme;
    const char* authority;
    const char* host;
    const char* port;
    const char* path;
    const char* query;
};

class UriParses : public ::testing::TestWithParam<UriCase> {};

TEST_P(UriParses, Components) {
    const auto& c = GetParam();
    // Each row must round-trip its text unchanged; an absent component compares equal to "".
    network::uri u(c.text);
    EXPECT_EQ(u.string(), c.text);
    EXPECT_EQ(u.scheme(), c.scheme);
    EXPECT_EQ(u.authority(), c.authority);
    EXPECT_EQ(u.host(), c.host);
    EXPECT_EQ(u.port(), c.port);
    EXPECT_EQ(u.path(), c.path);
    EXPECT_EQ(u.query(), c.query);
}

// Rows cover a port, no port, no authority (a single slash), a dotted scheme with a path holding ;
// and = plus a query, a bracketed IPv6 host that keeps its brackets, and no path.
INSTANTIATE_TEST_SUITE_P(
    Table, UriParses,
    ::testing::Values(UriCase{"yrk://127.0.0.1:5001/alt/cmds", "yrk", "127.0.0.1:5001", "127.0.0.1", "5001",
                              "/alt/cmds", ""},
                      UriCase{"yrk://localhost/topic", "yrk", "localhost", "localhost", "", "/topic", ""},
                      UriCase{"dds:/AltMeasurements", "dds", "", "", "", "/AltMeasurements", ""},
                      UriCase{"opc.tcp://plc:4840/ns=2;s=Alt?nodes=a,b", "opc.tcp", "plc:4840", "plc", "4840",
                              "/ns=2;s=Alt", "nodes=a,b"},
                      UriCase{"yrk://[::1]:7000/x?k=v", "yrk", "[::1]:7000", "[::1]", "7000", "/x", "k=v"},
                      UriCase{"yrk://host:6000", "yrk", "host:6000", "host", "6000", "", ""}));

TEST(Uri, PortNumber) {
    EXPECT_EQ(network::uri("yrk://h:65535/x").port_number(), 65535);
    // Without a port, port_number gives 0 and has_port is false.
    EXPECT_EQ(network::uri("yrk://h/x").port_number(), 0);
    EXPECT_FALSE(network::uri("yrk://h/x").has_port());
}

TEST(Uri, RejectsInvalidText) {
    // Rejected: empty, no scheme, a non-numeric port, a port above 65535, a scheme starting with a
    // digit, a space in the path, an unclosed bracket and an empty scheme.
    for (const char* bad : {"", "no scheme here", "yrk://host:port/x", "yrk://h:99999/x", "1yrk://h/x",
                            "yrk://h/pa th", "yrk://[::1/x", "://h/x"}) {
        EXPECT_THROW(network::uri{std::string(bad)}, network::uri_syntax_error) << bad;
    }
}

TEST(Uri, ComparesByText) {
    network::uri a("yrk://h:1/a"), b("yrk://h:1/a"), c("yrk://h:1/b");
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // Ordering follows the text, so "/a" sorts before "/b"; a default-constructed uri is empty.
    EXPECT_LT(a, c);
    EXPECT_TRUE(network::uri().empty());
}

}  // namespace
