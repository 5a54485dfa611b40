/*
 * Builds, for each catalogue measurement, a complete XTypes struct type and records it in the
 * process-wide registry of the participant factory. A generated register function holds a static
 * array of member specs made from the catalogue fields and passes it to registerStruct.
 * registerStruct returns at once if the type name is already known. Otherwise it looks up each
 * member's primitive identifier, adds the members with ids 0 to N-1 in catalogue order, and
 * registers the appendable struct. A failed lookup or inconsistent identifier logs its member's
 * text and returns before anything is registered.
 */
#include "tamric/src/Tamric_DdsTypeObjectSupport.h"

#include <string>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/log/Log.hpp>
#include <fastdds/dds/xtypes/type_representation/ITypeObjectRegistry.hpp>
#include <fastdds/dds/xtypes/type_representation/TypeObjectUtils.hpp>

namespace generated::dds_::tamric {

namespace {

namespace dds = eprosima::fastdds::dds;
namespace xt = eprosima::fastdds::dds::xtypes;

// The names under which Fast DDS's registry keeps the primitive of each field
// kind of the catalogue.
constexpr const char* registryName_U32 = "_uint32_t";
// TAMRIC_DDS_MEMBER_SPEC pastes registryName_ onto a field's Kind. A field kind with no constant
// here therefore fails to compile.
constexpr const char* registryName_I32 = "_int32_t";
constexpr const char* registryName_DOUBLE = "_double";
constexpr const char* registryName_FLOAT = "_float";
constexpr const char* registryName_U8 = "_byte";

// One member of a struct, with the fixed texts logged when its type cannot be
// used.
struct MemberSpec {
    const char* name;
    // This is the key looked up in the registry to get the member's type identifier.
    const char* registryName;
    // Logged when that lookup fails. inconsistentText is logged when the identifier found is not a
    // consistent complete one.
    const char* unknownText;
    const char* inconsistentText;
};

// Every error is queued under this source file's name, with the caller's line and function, in the
// XTypes category at Error level.
void queueTypeObjectError(const char* text, int line, const char* function) {
    dds::Log::QueueLog(text, dds::Log::Context{__FILE__, line, function, "XTYPES_TYPE_REPRESENTATION"},
                       dds::Log::Kind::Error);
}

// N is deduced from the array, and a member's index doubles as its member id.
template <std::size_t N>
void registerStruct(const char* typeName, const MemberSpec (&members)[N], const char* alreadyRegisteredText,
                    const char* function, xt::TypeIdentifierPair& pair) {
    xt::ITypeObjectRegistry& registry = dds::DomainParticipantFactory::get_instance()->type_object_registry();
    // A name the registry already knows is only looked up. pair receives its identifiers and
    // nothing is built, so repeated registration in one process is cheap.
    if (registry.get_type_identifiers(typeName, pair) == dds::RETCODE_OK)
        return;

    // APPENDABLE matches the delimited XCDR2 encoding in TamricDdsCdr.cpp. The two false flags
    // mark the struct as not nested and without hashed member ids.
    const xt::StructTypeFlag structFlags =
        xt::TypeObjectUtils::build_struct_type_flag(xt::ExtensibilityKind::APPENDABLE, false, false);
    xt::QualifiedTypeName qualifiedName = typeName;
    const xt::CompleteTypeDetail detail = xt::TypeObjectUtils::build_complete_type_detail(
        eprosima::fastcdr::optional<xt::AppliedBuiltinTypeAnnotations>(),
        eprosima::fastcdr::optional<xt::AppliedAnnotationSeq>(), qualifiedName);
    const xt::CompleteStructHeader header =
        xt::TypeObjectUtils::build_complete_struct_header(xt::TypeIdentifier(), detail);
    xt::CompleteStructMemberSeq memberSeq;

    // The ids assigned here must match the MemberId(id++) order used when encoding, which is the
    // same catalogue order.
    for (std::size_t id = 0; id < N; ++id) {
        const MemberSpec& member = members[id];
        xt::TypeIdentifierPair memberPair;
        // An unknown primitive aborts the whole struct. Nothing is registered and pair is left as
        // the caller passed it.
        if (registry.get_type_identifiers(member.registryName, memberPair) != dds::RETCODE_OK) {
            queueTypeObjectError(member.unknownText, __LINE__, function);
            return;
        }
        // Every member is built as not optional, not must-understand, not a key and not external,
        // which fits topic types without a key.
        const xt::StructMemberFlag memberFlags = xt::TypeObjectUtils::build_struct_member_flag(
            xt::TryConstructFailAction::DISCARD, false, false, false, false);
        bool consistent = false;
        const xt::CommonStructMember common = xt::TypeObjectUtils::build_common_struct_member(
            static_cast<xt::MemberId>(id), memberFlags,
            xt::TypeObjectUtils::retrieve_complete_type_identifier(memberPair, consistent));
        if (!consistent) {
            queueTypeObjectError(member.inconsistentText, __LINE__, function);
            return;
        }
        xt::MemberName name = member.name;
        const xt::CompleteMemberDetail memberDetail = xt::TypeObjectUtils::build_complete_member_detail(
            name, eprosima::fastcdr::optional<xt::AppliedBuiltinMemberAnnotations>(),
            eprosima::fastcdr::optional<xt::AppliedAnnotationSeq>());
        xt::TypeObjectUtils::add_complete_struct_member(
            memberSeq, xt::TypeObjectUtils::build_complete_struct_member(common, memberDetail));
    }

    const xt::CompleteStructType structType =
        xt::TypeObjectUtils::build_complete_struct_type(structFlags, header, memberSeq);
    // Only RETCODE_BAD_PARAMETER, meaning the name is taken by a different type object, is logged.
    // Other return codes pass silently.
    if (xt::TypeObjectUtils::build_and_register_struct_type_object(structType, typeName, pair) ==
        dds::RETCODE_BAD_PARAMETER)
        queueTypeObjectError(alreadyRegisteredText, __LINE__, function);
}

}  // namespace

// The log texts are joined from string literals at compile time, for example "x Structure member
// TypeIdentifier unknown to TypeObjectRegistry." for a field x.
#define TAMRIC_DDS_MEMBER_SPEC(Kind, FieldType, Accessor, field)                                 \
    MemberSpec{#field, registryName_##Kind, #field " Structure member TypeIdentifier unknown to TypeObjectRegistry.", \
               "Structure " #field " member TypeIdentifier inconsistent."},

#define TAMRIC_DDS_DEFINE_TYPE_IDENTIFIER(Type, Fields)                                                        \
    void register_##Type##_type_identifier(eprosima::fastdds::dds::xtypes::TypeIdentifierPair& pair) {                                    \
        static const MemberSpec members[] = {Fields(TAMRIC_DDS_MEMBER_SPEC)};                                  \
        registerStruct("generated::dds_::tamric::" #Type, members,                                             \
                       "generated::dds_::tamric::" #Type                                                       \
                       " already registered in TypeObjectRegistry for a different type.",                     \
                       __func__, pair);                                                                        \
    }
TAMRIC_MEASUREMENTS(TAMRIC_DDS_DEFINE_TYPE_IDENTIFIER)
#undef TAMRIC_DDS_DEFINE_TYPE_IDENTIFIER
#undef TAMRIC_DDS_MEMBER_SPEC

}  // namespace generated::dds_::tamric
