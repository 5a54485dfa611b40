#pragma once
// Shared by the OPC UA plug-in tests: the seven types as GoogleTest type
// cases, field values by the measurement table, a real server per test.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <open62541/types.h>

#include "qam/OpcUaQam.h"
#include "qam/testing/FreePort.h"
#include "qam/testing/OpcUaTestServer.h"
#include "tamric/opcua/TamricOpcUaDataTypes.h"

namespace opcua_test {

// One case per type: T, ST, the type's name and its field count.
#define OPCUA_TEST_CASE(Type, Fields)                            \
    struct Type##Case {                                          \
        using T = tamric::Type;                                  \
        using ST = generated::opcua::tamric::Type;               \
        static constexpr const char* name = #Type;               \
    };
TAMRIC_MEASUREMENTS(OPCUA_TEST_CASE)
#undef OPCUA_TEST_CASE

template <class X>
using Keep = std::conditional_t<std::is_void_v<X>, std::tuple<>, std::tuple<X>>;
template <class Tuple>
struct GTestTypes;
template <class... Xs>
struct GTestTypes<std::tuple<Xs...>> {
    using type = ::testing::Types<Xs...>;
};
template <class... Xs>
struct WithoutVoid {
    using type = typename GTestTypes<decltype(std::tuple_cat(std::declval<Keep<Xs>>()...))>::type;
};
#define OPCUA_TEST_CASE_COMMA(Type, Fields) Type##Case,
using AllTypes = WithoutVoid<TAMRIC_MEASUREMENTS(OPCUA_TEST_CASE_COMMA) void>::type;
#undef OPCUA_TEST_CASE_COMMA

struct CaseNames {
    template <class C>
    static std::string GetName(int) {
        return C::name;
    }
};

// Distinct, exactly representable values per field; seed changes all of them.
#define OPCUA_TEST_FILL_FIELD(Kind, FieldType, Accessor, field) \
    s.set##Accessor(static_cast<FieldType>((seed * 10 + i) % 200) + static_cast<FieldType>(i % 2 ? 0.5 : 0)); \
    ++i;
#define OPCUA_TEST_GET_FIELD(Kind, FieldType, Accessor, field) v.push_back(static_cast<double>(s.get##Accessor()));
#define OPCUA_TEST_FIELD_FUNCTIONS(Type, Fields)                  \
    inline void fill(tamric::Type& s, int seed) {                 \
        int i = 0;                                                \
        Fields(OPCUA_TEST_FILL_FIELD)                             \
    }                                                             \
    inline std::vector<double> fields(const tamric::Type& s) {    \
        std::vector<double> v;                                    \
        Fields(OPCUA_TEST_GET_FIELD) return v;                    \
    }
TAMRIC_MEASUREMENTS(OPCUA_TEST_FIELD_FUNCTIONS)
#undef OPCUA_TEST_FIELD_FUNCTIONS
#undef OPCUA_TEST_GET_FIELD
#undef OPCUA_TEST_FILL_FIELD

// A scalar numeric variant as double (NaN for anything else).
inline double asDouble(const UA_Variant& v) {
    if (v.type == &UA_TYPES[UA_TYPES_UINT32])
        return *static_cast<UA_UInt32*>(v.data);
    if (v.type == &UA_TYPES[UA_TYPES_INT32])
        return *static_cast<UA_Int32*>(v.data);
    if (v.type == &UA_TYPES[UA_TYPES_DOUBLE])
        return *static_cast<UA_Double*>(v.data);
    if (v.type == &UA_TYPES[UA_TYPES_FLOAT])
        return *static_cast<UA_Float*>(v.data);
    if (v.type == &UA_TYPES[UA_TYPES_BYTE])
        return *static_cast<UA_Byte*>(v.data);
    return std::nan("");
}

inline double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Seconds since the Unix epoch as an OPC UA DateTime, for source times.
inline UA_DateTime uaTime(double seconds) { return 116444736000000000LL + static_cast<UA_DateTime>(seconds * 1e7); }

inline void writeInt32(vek::qam::testing::OpcUaTestServer& server, const std::string& nodeId, UA_Int32 value,
                       UA_DateTime sourceTime = 0) {
    UA_Variant v;
    UA_Variant_setScalar(&v, &value, &UA_TYPES[UA_TYPES_INT32]);
    server.write(nodeId, v, sourceTime);
}

// Waits up to timeout for condition; true when it held.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// A server on a free port and an OPC UA core, per test.
class ServerTest : public ::testing::Test {
protected:
    explicit ServerTest(vek::qam::testing::OpcUaTestServer::Options options = {})
        : server(vek::qam::testing::freePort(), options), qam(vek::qam::OpcUaQam::create()) {}

    vek::qam::testing::OpcUaTestServer server;
    std::shared_ptr<vek::qam::OpcUaQam> qam;
    const std::vector<std::shared_ptr<vek::qam::ps::qos::QoS>> noQos;
};

}  // namespace opcua_test
