// A plain Fast DDS program that knows AltMeasurements only from its wire
// format, with a type support written here byte by byte (XCDR2, little
// endian, delimited), publishes to the plug-in's subscriber: the plug-in reads
// what any conforming DDS writer sends, not only what its own type support
// writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/rtps/common/SerializedPayload.hpp>

#include "SubscriberTestSupport.h"

namespace {

using namespace tamric_dds_sub_test;
namespace rtps = eprosima::fastdds::rtps;
namespace fdds = eprosima::fastdds::dds;

struct WireAlt {
    uint32_t status;
    int32_t errorCode;
    double posActual;
    double posIdeal;
    float velActual;
    float velRef;
    double goToPos;
    uint8_t commandByte;
};

// XCDR2 for an appendable structure: the encapsulation D_CDR2_LE, a DHEADER
// with the body's length, then the members in order, each aligned to its size
// but at most to 4 bytes.
class WireAltType : public fdds::TopicDataType {
public:
    static constexpr uint32_t size = 4 + 4 + 41;

    WireAltType() {
        set_name("generated::dds_::tamric::AltMeasurements");
        max_serialized_type_size = size + 3;
        is_compute_key_provided = false;
    }

    bool serialize(const void* const data, rtps::SerializedPayload_t& payload,
                   fdds::DataRepresentationId_t) override {
        const auto& v = *static_cast<const WireAlt*>(data);
        if (payload.max_size < size)
            return false;
        std::vector<uint8_t> out = {0x00, 0x09, 0x00, 0x00};
        auto put = [&out](const void* p, std::size_t n) {
            const auto* b = static_cast<const uint8_t*>(p);
            out.insert(out.end(), b, b + n);
        };
        const uint32_t body = 41;
        put(&body, 4);
        put(&v.status, 4);          // body offset 0
        put(&v.errorCode, 4);       // 4
        put(&v.posActual, 8);       // 8
        put(&v.posIdeal, 8);        // 16
        put(&v.velActual, 4);       // 24
        put(&v.velRef, 4);          // 28
        put(&v.goToPos, 8);         // 32
        put(&v.commandByte, 1);     // 40
        std::memcpy(payload.data, out.data(), out.size());
        payload.length = static_cast<uint32_t>(out.size());
        payload.encapsulation = 0x0009;
        return true;
    }

    bool deserialize(rtps::SerializedPayload_t&, void*) override { return false; }
    uint32_t calculate_serialized_size(const void* const, fdds::DataRepresentationId_t) override { return size; }
    void* create_data() override { return new WireAlt(); }
    void delete_data(void* data) override { delete static_cast<WireAlt*>(data); }
    bool compute_key(rtps::SerializedPayload_t&, rtps::InstanceHandle_t&, bool) override { return false; }
    bool compute_key(const void* const, rtps::InstanceHandle_t&, bool) override { return false; }
};

class Interop : public DdsTest {};

TEST_F(Interop, APlainXcdr2WriterReachesThePluginSubscriber) {
    auto sub = subscriber<AltMeasurementsKind>();
    PlainWriter out(domain(), topicName(), fdds::TypeSupport(new WireAltType()), [](fdds::DataWriterQos& qos) {
        qos.representation().m_value.clear();
        qos.representation().m_value.push_back(fdds::XCDR2_DATA_REPRESENTATION);
    });
    const WireAlt value{0xfffffffeu, std::numeric_limits<int32_t>::min() + 1, -1.0e300, 0.1, 0.1f, -3.5f, 1e-300,
                        255};
    std::vector<std::shared_ptr<tamric::AltMeasurements>> read;
    ASSERT_TRUE(eventually([&] {
        out.write(value);
        for (auto& v : sub->read(0))
            read.push_back(v);
        return !read.empty();
    }, 20s));
    const tamric::AltMeasurements& got = *read.back();
    EXPECT_EQ(got.getHQT_Interface_altAxis_status_status(), value.status);
    EXPECT_EQ(got.getHQT_Interface_altAxis_status_error_code(), value.errorCode);
    EXPECT_EQ(got.getHQT_Interface_altAxis_fast_status_pos_actual(), value.posActual);
    EXPECT_EQ(got.getHQT_Interface_altAxis_fast_status_pos_ideal(), value.posIdeal);
    EXPECT_EQ(got.getHQT_Interface_altAxis_fast_status_vel_actual(), value.velActual);
    EXPECT_EQ(got.getHQT_Interface_altAxis_fast_status_vel_ref(), value.velRef);
    EXPECT_EQ(got.getHQT_Interface_altAxis_commands_go_to_pos(), value.goToPos);
    EXPECT_EQ(got.getHQT_Interface_altAxis_fast_commands_command_byte_0(), value.commandByte);
}

}  // namespace
