// The conversions around the plug-in: property texts, source times, node ids
// in URIs, value timestamps and the value type check.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <open62541/types.h>

#include "qam/ps/OpcUaPublisher.h"
#include "qam/util/GetQamProperty.h"
#include "qam/util/OpcUaHelpers.h"

namespace {

using vek::qam::util::getQamProperty;

// Each case sets the poll property to a text; an expected value of -1 means the text must be
// refused.
TEST(GetQamProperty, BoolTexts) {
    struct Case {
        const char* text;
        int expected;  // -1: rejected
    };
    // Accepted texts are an optional sign and digits whose value is 0 or 1, leading zeros allowed;
    // "-1", "10", words and surrounding spaces are refused.
    const Case cases[] = {{"1", 1},  {"01", 1},  {"+1", 1},    {"+001", 1}, {"0", 0},      {"00", 0},
                          {"+0", 0}, {"-0", 0},  {"-000", 0},  {"", -1},    {"true", -1},  {"false", -1},
                          {"yes", -1}, {"-1", -1}, {"10", -1}, {"2", -1},   {" 1", -1},    {"1 ", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const vek::qam::Qam::Properties properties{{"opc.ps.usePollSubscriber", c.text}};
        if (c.expected < 0) {
            try {
                getQamProperty<bool>(properties, "opc.ps.usePollSubscriber", false);
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                // The refusal message quotes the property name and the text as given.
                EXPECT_EQ(std::string(e.what()),
                          std::string("invalid value for QAM property \"opc.ps.usePollSubscriber\": ") + c.text);
            }
        } else {
            // The default passed is the opposite of the expected result, so a pass proves the text
            // was read rather than the default returned.
            EXPECT_EQ(getQamProperty<bool>(properties, "opc.ps.usePollSubscriber", !c.expected), c.expected == 1);
        }
    }
    // A missing key yields the default.
    EXPECT_TRUE(getQamProperty<bool>({}, "opc.ps.usePollSubscriber", true));
}

TEST(GetQamProperty, IntTexts) {
    struct Case {
        const char* text;
        bool accepted;
        int expected;
    };
    // The accepted range is that of int: -2147483648 parses, while 2147483648, one above the
    // maximum, is refused; hex, units and spaces are refused too.
    const Case cases[] = {{"250", true, 250},       {"+0500", true, 500},        {"-2147483648", true, -2147483648},
                          {"2147483648", false, 0}, {"abc", false, 0},           {"", false, 0},
                          {" 5", false, 0},         {"5 ", false, 0},            {"5ms", false, 0},
                          {"0x10", false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const vek::qam::Qam::Properties properties{{"opc.ps.pollingPeriodMs", c.text}};
        if (c.accepted)
            EXPECT_EQ(getQamProperty<int>(properties, "opc.ps.pollingPeriodMs", 1000), c.expected);
        else
            EXPECT_THROW(getQamProperty<int>(properties, "opc.ps.pollingPeriodMs", 1000), std::runtime_error);
    }
    EXPECT_EQ(getQamProperty<int>({}, "opc.ps.pollingPeriodMs", 1000), 1000);
    // The text counts up to its first NUL; the message shows all of it.
    const vek::qam::Qam::Properties withNul{{"k", std::string("12\0x", 4)}};
    // The string holds four characters, "12", a NUL and "x"; parsing stops at the NUL and yields
    // 12 instead of refusing the trailing "x".
    EXPECT_EQ(getQamProperty<int>(withNul, "k", 0), 12);
}

TEST(SourceTime, TicksAndPicoseconds) {
    struct Case {
        double seconds;
        UA_DateTime dateTime;
        UA_UInt16 picoseconds;
    };
    const double tiny = std::ldexp(1.0, -24);
    // The base tick count is what 0.0 seconds maps to, and each second adds 10,000,000 ticks of
    // 100 ns, so 1.5 s adds 15,000,000. The rest below one tick goes to picoseconds in units of 10
    // ps: 2^-24 s is about 59.6 ns, giving 5960, and its negative moves one tick back and keeps
    // 40.4 ns, giving 4039.
    const Case cases[] = {{1.5, 116444736000000000LL + 15000000, 0},
                          {tiny, 116444736000000000LL, 5960},
                          {-tiny, 116444736000000000LL - 1, 4039},
                          {0.0, 116444736000000000LL, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        UA_DateTime dt = 0;
        UA_UInt16 ps = 0;
        vek::qam::ps::opcUaSourceTime(c.seconds, dt, ps);
        EXPECT_EQ(dt, c.dateTime);
        EXPECT_EQ(ps, c.picoseconds);
        // And back, as subscribers convert received times.
        EXPECT_NEAR(vek::qam::util::unixTimestamp(dt, ps), c.seconds, 1e-9);
    }
    UA_DateTime dt = 0;
    UA_UInt16 ps = 0;
    // NaN maps to the base, the same as 0.0 seconds; infinity still yields a positive tick count
    // and a picosecond part within 0 to 9999.
    vek::qam::ps::opcUaSourceTime(std::nan(""), dt, ps);
    EXPECT_EQ(dt, 116444736000000000LL);
    vek::qam::ps::opcUaSourceTime(std::numeric_limits<double>::infinity(), dt, ps);
    EXPECT_GT(dt, 0);
    EXPECT_LE(ps, 9999);
}

TEST(NodeIds, FromTheUriQueryInOrder) {
    // The node parameters are percent-decoded and kept in query order, while other parameters and
    // the fragment are ignored.
    const auto ids = vek::qam::util::getNodeIds(
        "opc.tcp://h:4840/p?node=ns=1;s=A.b&other=x&node=ns%3D2%3Bi%3D42&node=i=85#frag");
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(vek::qam::util::nodeIdToString(*ids[0].get()), "ns=1;s=A.b");
    EXPECT_EQ(vek::qam::util::nodeIdToString(*ids[1].get()), "ns=2;i=42");
    EXPECT_EQ(vek::qam::util::nodeIdToString(*ids[2].get()), "i=85");
    EXPECT_TRUE(vek::qam::util::getNodeIds("opc.tcp://h:4840").empty());
    // A node id that cannot be parsed raises invalid_argument.
    EXPECT_THROW(vek::qam::util::getNodeIds("opc.tcp://h:4840?node=ns=x;q=1"), std::invalid_argument);
}

TEST(ValueTimestamp, SourceThenServerThenNowNever1601) {
    UA_DataValue value;
    UA_DataValue_init(&value);
    // The base plus 20,000,000 ticks is 2 s, and 5000 picosecond units of 10 ps add 50 ns, hence
    // 2.0 + 5e-8.
    value.sourceTimestamp = 116444736000000000LL + 20000000;
    value.hasSourceTimestamp = true;
    value.sourcePicoseconds = 5000;
    value.hasSourcePicoseconds = true;
    EXPECT_NEAR(vek::qam::util::dataValueTimestamp(value), 2.0 + 5e-8, 1e-12);
    value.hasSourcePicoseconds = false;  // picoseconds ignored without their flag
    EXPECT_DOUBLE_EQ(vek::qam::util::dataValueTimestamp(value), 2.0);
    value.hasSourceTimestamp = false;
    value.serverTimestamp = 116444736000000000LL + 30000000;
    value.hasServerTimestamp = true;
    EXPECT_DOUBLE_EQ(vek::qam::util::dataValueTimestamp(value), 3.0);
    value.hasServerTimestamp = false;
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // With neither timestamp present, the current time is used rather than tick zero, which would
    // be the year 1601.
    EXPECT_NEAR(vek::qam::util::dataValueTimestamp(value), now, 5.0);
}

TEST(EnsureCorrectType, NamesTheFieldAndBothTypes) {
    UA_Variant v;
    UA_Int32 i = 1;
    UA_Variant_setScalar(&v, &i, &UA_TYPES[UA_TYPES_INT32]);
    // The check passes when the variant's type matches the expected one.
    EXPECT_NO_THROW(vek::qam::icd::opcua::detail::EnsureCorrectType("f", v, &UA_TYPES[UA_TYPES_INT32]));
    try {
        vek::qam::icd::opcua::detail::EnsureCorrectType("::tamric::X.f", v, &UA_TYPES[UA_TYPES_DOUBLE]);
        FAIL();
    } catch (const std::exception& e) {
        // The message names the field, then the expected and the received type by their open62541
        // names.
        EXPECT_STREQ(e.what(), "wrong OPC UA value type for ::tamric::X.f: expected Double, received Int32");
    }
    UA_Variant empty;
    UA_Variant_init(&empty);
    // A variant with neither type nor data is refused too.
    EXPECT_THROW(vek::qam::icd::opcua::detail::EnsureCorrectType("f", empty, &UA_TYPES[UA_TYPES_DOUBLE]),
                 std::exception);
}

}  // namespace
