// XCDR1/XCDR2 encoding of the tamric topic types. The structure is begun with
// the delimited encoding under XCDR2 (so a delimiter header precedes the
// members: the types are appendable) and with the plain one under XCDR1;
// members carry their ids but no member headers in either.
#include <fastcdr/exceptions/BadParamException.h>

#include "tamric/src/TamricDds.h"

namespace eprosima::fastcdr {

namespace {

// Both CdrSizeCalculator and Cdr pass through here, so the size calculation and the writing pick
// the same encoding. XCDRv2 gets DELIMIT_CDR2 and every other version gets PLAIN_CDR.
template <class Coder>
EncodingAlgorithmFlag structEncoding(const Coder& coder) {
    return coder.get_cdr_version() == CdrVersion::XCDRv2 ? EncodingAlgorithmFlag::DELIMIT_CDR2
                                                         : EncodingAlgorithmFlag::PLAIN_CDR;
}

}  // namespace

// The id counter starts at 0 in each generated function and grows in catalogue order. The third
// field is therefore sized as MemberId(2). The write and read macros count the same way, so one
// field keeps one id throughout.
#define TAMRIC_DDS_SIZE_FIELD(Kind, FieldType, Accessor, field) \
    size += calculator.calculate_member_serialized_size(MemberId(id++), data.field, current_alignment);
// The counter must advance here exactly as it does in the size macro. Otherwise the ids written
// would not match the ids the reader compares against.
#define TAMRIC_DDS_WRITE_FIELD(Kind, FieldType, Accessor, field) cdr.serialize_member(MemberId(id++), data.field);
// Each field in turn compares its catalogue position with the id Fast CDR hands to the lambda. The
// first match reads that field and returns true.
#define TAMRIC_DDS_READ_FIELD(Kind, FieldType, Accessor, field) \
    if (member.id == id++) {                                    \
        in >> data.field;                                       \
        return true;                                            \
    }
// The key is the bare field values in catalogue order, with no ids and no structure begin or end.
#define TAMRIC_DDS_WRITE_KEY_FIELD(Kind, FieldType, Accessor, field) cdr << data.field;

// Four functions are generated per catalogue type, and the size calculation and the writer walk
// the fields in the same order. The calculator's encoding in force is saved in previous and handed
// back to end_calculate_type_serialized_size, so whatever encompasses this type keeps its own
// encoding. Cdr::state records where the type begins for end_serialize_type. In the reader the
// counter is reset on every call of the lambda, so each member id is matched against positions
// from 0. An id past the last field falls through to return false.
#define TAMRIC_DDS_DEFINE_CDR(Type, Fields)                                                                       \
    template <>                                                                                                   \
    size_t calculate_serialized_size(CdrSizeCalculator& calculator, const generated::dds_::tamric::Type& data,   \
                                     size_t& current_alignment) {                                                 \
        const EncodingAlgorithmFlag previous = calculator.get_encoding();                                        \
        size_t size = calculator.begin_calculate_type_serialized_size(structEncoding(calculator),                \
                                                                      current_alignment);                        \
        uint32_t id = 0;                                                                                          \
        Fields(TAMRIC_DDS_SIZE_FIELD)                                                                             \
        size += calculator.end_calculate_type_serialized_size(previous, current_alignment);                      \
        return size;                                                                                              \
    }                                                                                                             \
    template <>                                                                                                   \
    void serialize(Cdr& cdr, const generated::dds_::tamric::Type& data) {                                         \
        Cdr::state state(cdr);                                                                                    \
        cdr.begin_serialize_type(state, structEncoding(cdr));                                                    \
        uint32_t id = 0;                                                                                          \
        Fields(TAMRIC_DDS_WRITE_FIELD)                                                                            \
        cdr.end_serialize_type(state);                                                                            \
    }                                                                                                             \
    template <>                                                                                                   \
    void deserialize(Cdr& cdr, generated::dds_::tamric::Type& data) {                                             \
        cdr.deserialize_type(structEncoding(cdr), [&data](Cdr& in, const MemberId& member) -> bool {             \
            uint32_t id = 0;                                                                                      \
            Fields(TAMRIC_DDS_READ_FIELD)                                                                         \
            return false;                                                                                         \
        });                                                                                                       \
    }                                                                                                             \
    void serialize_key(Cdr& cdr, const generated::dds_::tamric::Type& data) {                                     \
        Fields(TAMRIC_DDS_WRITE_KEY_FIELD)                                                                        \
    }
// The catalogue macro invokes the definer once per measurement type. It passes the type name and a
// field-list macro that applies a per-field macro as (Kind, FieldType, Accessor, field).
TAMRIC_MEASUREMENTS(TAMRIC_DDS_DEFINE_CDR)
#undef TAMRIC_DDS_DEFINE_CDR
#undef TAMRIC_DDS_WRITE_KEY_FIELD
#undef TAMRIC_DDS_READ_FIELD
#undef TAMRIC_DDS_WRITE_FIELD
#undef TAMRIC_DDS_SIZE_FIELD

}  // namespace eprosima::fastcdr
