// The DDS type supports of the measurement types: the exact XCDR1 and XCDR2
// bytes of both shapes, sizes, decoding of either encoding and byte order,
// and the failures a short buffer or a truncated payload must report.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fastdds/dds/core/policy/QosPolicies.hpp>
#include <fastdds/rtps/common/InstanceHandle.hpp>
#include <fastdds/rtps/common/SerializedPayload.hpp>

#include "DdsTestSupport.h"

namespace {

namespace dds = eprosima::fastdds::dds;
using eprosima::fastdds::rtps::InstanceHandle_t;
using eprosima::fastdds::rtps::SerializedPayload_t;
using Bytes = std::vector<uint8_t>;

// Little-endian bytes of a value, as the tables of the layouts spell them.
template <class V>
Bytes le(V value) {
    // memcpy copies the native order, and the reversal on big-endian hosts makes the result
    // little-endian on any host. For example, le(uint32_t{0x01020304}) gives 04 03 02 01.
    Bytes out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    if constexpr (std::endian::native == std::endian::big)
        std::reverse(out.begin(), out.end());
    return out;
}

template <class V>
Bytes be(V value) {
    // The little-endian bytes reversed, so be(uint32_t{0x01020304}) gives 01 02 03 04.
    Bytes out = le(value);
    std::reverse(out.begin(), out.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

template <class PubSubType, class Sample>
Bytes encode(const Sample& sample, dds::DataRepresentationId_t representation, uint32_t capacity = 64) {
    PubSubType type;
    SerializedPayload_t payload(capacity);
    if (!type.serialize(&sample, payload, representation))
        return {};
    return Bytes(payload.data, payload.data + payload.length);
}

template <class PubSubType, class Sample>
bool decode(const Bytes& bytes, Sample& sample) {
    PubSubType type;
    // The payload is sized to the input and its length set to all of it, so the deserializer sees
    // exactly these bytes and no more.
    SerializedPayload_t payload(static_cast<uint32_t>(bytes.size()));
    std::memcpy(payload.data, bytes.data(), bytes.size());
    payload.length = static_cast<uint32_t>(bytes.size());
    return type.deserialize(payload, &sample);
}

generated::dds_::tamric::AltMeasurements altSample() {
    generated::dds_::tamric::AltMeasurements s;
    // Every member is nonzero and the signs alternate, so each byte position is checked.
    // 0x01020304 makes a wrong byte order visible.
    s.HQT_Interface_altAxis_status_status = 0x01020304u;
    s.HQT_Interface_altAxis_status_error_code = -1;
    s.HQT_Interface_altAxis_fast_status_pos_actual = 1.5;
    s.HQT_Interface_altAxis_fast_status_pos_ideal = -2.25;
    s.HQT_Interface_altAxis_fast_status_vel_actual = 0.1f;
    s.HQT_Interface_altAxis_fast_status_vel_ref = -3.5f;
    s.HQT_Interface_altAxis_commands_go_to_pos = 1.0e10;
    s.HQT_Interface_altAxis_fast_commands_command_byte_0 = 255;
    return s;
}

// The members of altSample() back to back: neither layout pads between them.
Bytes altMembers() {
    // Member offsets are 0, 4, 8, 16, 24, 28, 32 and 40, 41 bytes in all. Each double starts on a
    // multiple of 8 and each float on a multiple of 4, so neither alignment rule inserts padding.
    return cat({le(uint32_t{0x01020304u}), le(int32_t{-1}), le(1.5), le(-2.25), le(0.1f), le(-3.5f), le(1.0e10),
                Bytes{255}});
}

// The standard encapsulation kinds CDR_LE and D_CDR2_LE, followed by two zero option bytes. The
// delimited XCDR2 form is why its cases put a 4-byte member length of 41 after the header.
const Bytes xcdr1Header{0x00, 0x01, 0x00, 0x00};
const Bytes xcdr2Header{0x00, 0x09, 0x00, 0x00};

struct EncodingCase {
    std::string name;
    Bytes actual;
    Bytes expected;
};

TEST(TypeSupportEncoding, ProducesTheExactBytesOfBothLayouts) {
    using namespace generated::dds_::tamric;
    AltMeasurements zeroAlt;
    M5PosMeasurements m5;
    m5.position = -0.5;
    AzMeasurements az;
    az.HQT_Interface_azAxis_status_error_code = -2;
    az.HQT_Interface_azAxis_fast_commands_command_byte_0 = 7;
    // Az's shape is checked with zeros in between: 4 + 4 bytes of status and error code, 32 zero
    // bytes for the two doubles, two floats and one double, then the command byte, 41 in all. The
    // XML representation is expected to encode exactly as XCDR2.
    const std::vector<EncodingCase> cases{
        {"zero Alt XCDR2", encode<AltMeasurementsPubSubType>(zeroAlt, dds::XCDR2_DATA_REPRESENTATION),
         cat({xcdr2Header, le(uint32_t{41}), Bytes(41, 0)})},
        {"zero Alt XCDR1", encode<AltMeasurementsPubSubType>(zeroAlt, dds::XCDR_DATA_REPRESENTATION),
         cat({xcdr1Header, Bytes(41, 0)})},
        {"Alt XCDR2", encode<AltMeasurementsPubSubType>(altSample(), dds::XCDR2_DATA_REPRESENTATION),
         cat({xcdr2Header, le(uint32_t{41}), altMembers()})},
        {"Alt XCDR1", encode<AltMeasurementsPubSubType>(altSample(), dds::XCDR_DATA_REPRESENTATION),
         cat({xcdr1Header, altMembers()})},
        {"Alt XML is XCDR2", encode<AltMeasurementsPubSubType>(altSample(), dds::XML_DATA_REPRESENTATION),
         cat({xcdr2Header, le(uint32_t{41}), altMembers()})},
        {"Az XCDR2", encode<AzMeasurementsPubSubType>(az, dds::XCDR2_DATA_REPRESENTATION),
         cat({xcdr2Header, le(uint32_t{41}), le(uint32_t{0}), le(int32_t{-2}), Bytes(32, 0), Bytes{7}})},
        {"M5Pos XCDR2", encode<M5PosMeasurementsPubSubType>(m5, dds::XCDR2_DATA_REPRESENTATION),
         cat({xcdr2Header, le(uint32_t{8}), le(-0.5)})},
        {"M5Pos XCDR1", encode<M5PosMeasurementsPubSubType>(m5, dds::XCDR_DATA_REPRESENTATION),
         cat({xcdr1Header, le(-0.5)})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.name;
}

template <class M>
class EveryTypeSupport : public ::testing::Test {};
TYPED_TEST_SUITE(EveryTypeSupport, tamric_dds_test::AllMeasurements);

TYPED_TEST(EveryTypeSupport, AnnouncesNameBoundAndSizesOfItsShape) {
    using Sample = typename TypeParam::Sample;
    typename TypeParam::PubSubType type;
    typename TypeParam::Entity entity;
    // Any sample larger than one double is treated as the eight-member axis shape, the rest as the
    // one-double shape.
    const bool axis = sizeof(Sample) > sizeof(double);
    // rfind with position 0 returning 0 is a starts-with test on the type name.
    EXPECT_EQ(type.get_name().rfind("generated::dds_::tamric::", 0), 0u) << type.get_name();
    EXPECT_EQ(type.max_serialized_type_size, axis ? 56u : 20u);
    EXPECT_FALSE(type.is_compute_key_provided);
    EXPECT_TRUE(type.is_bounded());
    EXPECT_FALSE(type.is_plain(dds::XCDR_DATA_REPRESENTATION));
    EXPECT_FALSE(type.is_plain(dds::XCDR2_DATA_REPRESENTATION));
    EXPECT_FALSE(type.construct_sample(nullptr));

    // Whatever the values: the size only depends on the shape.
    tamric_dds_test::fill<typename TypeParam::Icd>(entity, 3);
    // The second pass uses a null pointer that is replaced by a default-constructed sample, so the
    // sizes are checked for both filled and zero values.
    for (const Sample* s : {static_cast<const Sample*>(entity.sample.get()), static_cast<const Sample*>(nullptr)}) {
        Sample zero;
        const Sample* sample = s ? s : &zero;
        // Axis: 4 header + 4 length + 41 member bytes = 49, and 45 without the length under XCDR1.
        // One-double: 4 + 4 + 8 = 16, and 4 + 8 = 12.
        EXPECT_EQ(type.calculate_serialized_size(sample, dds::XCDR2_DATA_REPRESENTATION), axis ? 49u : 16u);
        EXPECT_EQ(type.calculate_serialized_size(sample, dds::XCDR_DATA_REPRESENTATION), axis ? 45u : 12u);
        EXPECT_EQ(encode<typename TypeParam::PubSubType>(*sample, dds::XCDR2_DATA_REPRESENTATION).size(),
                  axis ? 49u : 16u);
        EXPECT_EQ(encode<typename TypeParam::PubSubType>(*sample, dds::XCDR_DATA_REPRESENTATION).size(),
                  axis ? 45u : 12u);
    }
}

TYPED_TEST(EveryTypeSupport, RoundTripsEveryFieldInBothEncodingsBitForBit) {
    using Sample = typename TypeParam::Sample;
    for (auto representation : {dds::XCDR_DATA_REPRESENTATION, dds::XCDR2_DATA_REPRESENTATION}) {
        typename TypeParam::Entity sent;
        tamric_dds_test::fill<typename TypeParam::Icd>(sent, 1);
        const Bytes bytes = encode<typename TypeParam::PubSubType>(*sent.sample, representation);
        Sample decoded;
        ASSERT_TRUE(decode<typename TypeParam::PubSubType>(bytes, decoded)) << representation;
        typename TypeParam::Entity received(decoded);
        tamric_dds_test::expectSameFields<typename TypeParam::Icd>(sent, received);
        // Besides the per-field comparison, memcmp requires identical bytes, which also catches
        // values such as -0.0 against 0.0 that == treats as equal.
        EXPECT_EQ(std::memcmp(sent.sample.get(), &decoded, sizeof(Sample)), 0) << representation;
    }
}

TYPED_TEST(EveryTypeSupport, CreatesZeroSamplesComputesNoKeyAndIgnoresNullDelete) {
    typename TypeParam::PubSubType type;
    void* data = type.create_data();
    ASSERT_NE(data, nullptr);
    // The no-op deleter keeps the view from freeing the sample, because ownership stays with the
    // type support until delete_data below.
    typename TypeParam::Entity view(static_cast<typename TypeParam::Sample*>(data),
                                    &vek::qam::icd::dds::noOpDeleter<typename TypeParam::Sample>);
    tamric_dds_test::expectZeroFields<typename TypeParam::Icd>(view);

    InstanceHandle_t handle;
    // Both values of the force flag, and the payload overload, must report that there is no key,
    // and the handle must stay undefined.
    EXPECT_FALSE(type.compute_key(data, handle, false));
    EXPECT_FALSE(type.compute_key(data, handle, true));
    SerializedPayload_t payload(64);
    ASSERT_TRUE(type.serialize(data, payload, dds::XCDR2_DATA_REPRESENTATION));
    EXPECT_FALSE(type.compute_key(payload, handle, false));
    EXPECT_FALSE(handle.isDefined());
    type.delete_data(data);
    type.delete_data(nullptr);
}

TEST(TypeSupportDecoding, ReadsEitherEncodingInEitherByteOrder) {
    using namespace generated::dds_::tamric;
    const AltMeasurements expected = altSample();
    // The same members in big-endian order. The final byte 255 is the same in either order.
    const Bytes bigEndianMembers = cat({be(uint32_t{0x01020304u}), be(int32_t{-1}), be(1.5), be(-2.25), be(0.1f),
                                        be(-3.5f), be(1.0e10), Bytes{255}});
    const std::vector<std::pair<std::string, Bytes>> payloads{
        {"XCDR2 LE", cat({xcdr2Header, le(uint32_t{41}), altMembers()})},
        {"XCDR1 LE", cat({xcdr1Header, altMembers()})},
        {"XCDR2 BE", cat({Bytes{0x00, 0x08, 0x00, 0x00}, be(uint32_t{41}), bigEndianMembers})},
        {"XCDR1 BE", cat({Bytes{0x00, 0x00, 0x00, 0x00}, bigEndianMembers})},
    };
    for (const auto& [name, bytes] : payloads) {
        AltMeasurements decoded;
        ASSERT_TRUE(decode<AltMeasurementsPubSubType>(bytes, decoded)) << name;
        // Either encoding and byte order must decode to the same native values, byte for byte.
        EXPECT_EQ(std::memcmp(&decoded, &expected, sizeof decoded), 0) << name;
    }
}

TEST(TypeSupportFailures, ShortBufferAndTruncatedPayloadAreReportedAsFalse) {
    using namespace generated::dds_::tamric;
    AltMeasurementsPubSubType type;
    const AltMeasurements sample = altSample();

    // A capacity of 48 is one byte short of the 49 the XCDR2 encoding needs, so serialize must
    // fail. The preset length of 7 shows whether the failure touched it.
    SerializedPayload_t tooSmall(48);
    tooSmall.length = 7;
    EXPECT_FALSE(type.serialize(&sample, tooSmall, dds::XCDR2_DATA_REPRESENTATION));
    EXPECT_EQ(tooSmall.length, 7u) << "a failed encoding leaves the length as it was";

    const Bytes full = encode<AltMeasurementsPubSubType>(sample, dds::XCDR2_DATA_REPRESENTATION);
    AltMeasurements decoded;
    // 20 bytes hold the 4-byte header, the member length claiming 41, status, error code and 4
    // bytes of pos_actual, so decoding fails partway. The 3-byte input is shorter than the header
    // and fails before any member is read.
    EXPECT_FALSE(decode<AltMeasurementsPubSubType>(Bytes(full.begin(), full.begin() + 20), decoded));
    EXPECT_FALSE(decode<AltMeasurementsPubSubType>(Bytes(full.begin(), full.begin() + 3), decoded));
    // The status comes from the 20-byte decode, because the 3-byte decode into the same sample
    // stops before it reaches any member.
    EXPECT_EQ(decoded.HQT_Interface_altAxis_status_status, 0x01020304u)
        << "fields read before the failure keep their new values";
}

}  // namespace
