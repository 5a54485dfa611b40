// Encoding works in the payload's own buffer with the buffer wrapper, the Cdr
// and the size calculator on the stack: nothing is allocated per sample.
#include "tamric/src/TamricDdsPubSubTypes.h"

#include <algorithm>
#include <initializer_list>
#include <new>

#include <fastcdr/FastBuffer.h>
#include <fastcdr/exceptions/Exception.h>
#include <fastdds/rtps/common/CdrSerialization.hpp>

#include "tamric/src/Tamric_DdsTypeObjectSupport.h"

namespace generated::dds_::tamric {

namespace {

namespace fcdr = eprosima::fastcdr;
namespace dds = eprosima::fastdds::dds;
using eprosima::fastdds::rtps::InstanceHandle_t;
using eprosima::fastdds::rtps::SerializedPayload_t;

// The encoding bound announced for a type: the members behind a 4-byte
// delimiter header, each aligned to its size with 8-byte members at 8,
// rounded up to a multiple of 4, plus the encapsulation header.
constexpr uint32_t maxSerializedSize(std::initializer_list<uint32_t> memberSizes) {
    // Worked example for member sizes {1, 4}. end starts at 4 and becomes 5 after the byte. It
    // rounds up to 8 for the 4-byte member and becomes 12. Rounding 12 to a multiple of 4 leaves
    // 12, and adding 4 gives 16.
    uint32_t end = 4;
    // (end + size - 1) / size * size rounds end up to the next multiple of size. The member's size
    // is then added after that padding.
    for (uint32_t size : memberSizes)
        end = (end + size - 1) / size * size + size;
    // The trailing + 4 is the encapsulation header, which the body offsets above do not include.
    return (end + 3) / 4 * 4 + 4;
}

// Only XCDR_DATA_REPRESENTATION selects XCDRv1. Any other representation id, XCDR2 included, is
// encoded as XCDRv2.
fcdr::CdrVersion versionOf(dds::DataRepresentationId_t representation) {
    return representation == dds::XCDR_DATA_REPRESENTATION ? fcdr::CdrVersion::XCDRv1 : fcdr::CdrVersion::XCDRv2;
}

// The data pointer is a sample of type Sample, as create_data of the same type support makes it.
// Nothing checks this beyond the cast.
template <class Sample>
bool serializeSample(const void* data, SerializedPayload_t& payload, dds::DataRepresentationId_t representation) {
    // The wrapper spans payload.max_size bytes of the payload's own memory. A sample that does not
    // fit makes Cdr throw, which the catch below turns into false.
    fcdr::FastBuffer buffer(reinterpret_cast<char*>(payload.data), payload.max_size);
    fcdr::Cdr cdr(buffer, fcdr::Cdr::DEFAULT_ENDIAN, versionOf(representation));
    // The encapsulation recorded in the payload follows the byte order this Cdr actually uses.
    payload.encapsulation = cdr.endianness() == fcdr::Cdr::BIG_ENDIANNESS ? CDR_BE : CDR_LE;
    // The flag has to be set before serialize_encapsulation, because the encapsulation header it
    // writes is derived from the encoding and the byte order.
    cdr.set_encoding_flag(representation == dds::XCDR_DATA_REPRESENTATION ? fcdr::EncodingAlgorithmFlag::PLAIN_CDR
                                                                          : fcdr::EncodingAlgorithmFlag::DELIMIT_CDR2);
    try {
        cdr.serialize_encapsulation();
        cdr << *static_cast<const Sample*>(data);
        cdr.set_dds_cdr_options({0, 0});
    } catch (const fcdr::exception::Exception&) {
        return false;
    }
    // The length counts everything written, the 4-byte encapsulation header included.
    payload.length = static_cast<uint32_t>(cdr.get_serialized_data_length());
    return true;
}

template <class Sample>
bool deserializeSample(SerializedPayload_t& payload, void* data) {
    try {
        // Reading is bounded by payload.length, so a truncated payload makes Cdr throw and the
        // function return false.
        fcdr::FastBuffer buffer(reinterpret_cast<char*>(payload.data), payload.length);
        fcdr::Cdr cdr(buffer, fcdr::Cdr::DEFAULT_ENDIAN, fcdr::CdrVersion::XCDRv2);
        // The encapsulation header that serializeSample wrote sets the byte order and encoding of
        // the rest of the read.
        cdr.read_encapsulation();
        payload.encapsulation = cdr.endianness() == fcdr::Cdr::BIG_ENDIANNESS ? CDR_BE : CDR_LE;
        cdr >> *static_cast<Sample*>(data);
    } catch (const fcdr::exception::Exception&) {
        return false;
    }
    return true;
}

template <class Sample>
uint32_t sampleSerializedSize(const void* data, dds::DataRepresentationId_t representation) {
    try {
        // The same version mapping as serializeSample is used, so the computed size matches what
        // would be written for that representation.
        fcdr::CdrSizeCalculator calculator(versionOf(representation));
        // Alignment is counted from the start of the body, after the encapsulation header, and the
        // 4u below adds that header back.
        size_t alignment = 0;
        return static_cast<uint32_t>(
                   fcdr::calculate_serialized_size(calculator, *static_cast<const Sample*>(data), alignment)) +
               4u;
    } catch (const fcdr::exception::Exception&) {
        // A size of 0 reports that the calculation threw.
        return 0;
    }
}

}  // namespace

// Each field contributes its sizeof followed by a comma. The trailing comma is allowed in the
// braced list handed to maxSerializedSize.
#define TAMRIC_DDS_MEMBER_SIZE(Kind, FieldType, Accessor, field) static_cast<uint32_t>(sizeof(FieldType)),

// One type support is generated per catalogue type. The bound comes from the fields' sizeof
// values, so it tracks the catalogue. is_compute_key_provided is false, in line with both
// compute_key overloads returning false. A sample made by create_data must be freed by delete_data
// of the same type support, since delete casts to Type.
#define TAMRIC_DDS_DEFINE_PUBSUBTYPE(Type, Fields)                                                              \
    Type##PubSubType::Type##PubSubType() {                                                                      \
        set_name("generated::dds_::tamric::" #Type);                                                            \
        max_serialized_type_size = maxSerializedSize({Fields(TAMRIC_DDS_MEMBER_SIZE)});                         \
        is_compute_key_provided = false;                                                                        \
    }                                                                                                           \
    Type##PubSubType::~Type##PubSubType() = default;                                                            \
    bool Type##PubSubType::serialize(const void* const data, SerializedPayload_t& payload,                      \
                                     dds::DataRepresentationId_t representation) {                              \
        return serializeSample<Type>(data, payload, representation);                                            \
    }                                                                                                           \
    bool Type##PubSubType::deserialize(SerializedPayload_t& payload, void* data) {                              \
        return deserializeSample<Type>(payload, data);                                                          \
    }                                                                                                           \
    uint32_t Type##PubSubType::calculate_serialized_size(const void* const data,                                \
                                                         dds::DataRepresentationId_t representation) {          \
        return sampleSerializedSize<Type>(data, representation);                                                \
    }                                                                                                           \
    void* Type##PubSubType::create_data() { return new Type(); }                                                \
    void Type##PubSubType::delete_data(void* data) { delete static_cast<Type*>(data); }                         \
    bool Type##PubSubType::compute_key(SerializedPayload_t&, InstanceHandle_t&, bool) { return false; }          \
    bool Type##PubSubType::compute_key(const void* const, InstanceHandle_t&, bool) { return false; }             \
    void Type##PubSubType::register_type_object_representation() {                                              \
        register_##Type##_type_identifier(type_identifiers_);                                                   \
    }
// The catalogue expands the definer once per measurement type, matching the declarations in the
// header.
TAMRIC_MEASUREMENTS(TAMRIC_DDS_DEFINE_PUBSUBTYPE)
#undef TAMRIC_DDS_DEFINE_PUBSUBTYPE
#undef TAMRIC_DDS_MEMBER_SIZE

}  // namespace generated::dds_::tamric
