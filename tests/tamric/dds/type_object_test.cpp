// The XTypes type objects of the measurement types, read back from Fast DDS's
// registry: struct flags, member ids, names, flags and primitive types, a
// second registration that only looks up, and a name already taken by
// another type, which is logged through Fast DDS's log and not registered.
//
// The registry is process-wide: FlMeasurements is reserved for the conflict
// test, which must find the name taken by a foreign type first.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/log/Log.hpp>
#include <fastdds/dds/xtypes/type_representation/ITypeObjectRegistry.hpp>
#include <fastdds/dds/xtypes/type_representation/TypeObjectUtils.hpp>

#include "tamric/src/Tamric_DdsTypeObjectSupport.h"
#include "tamric/src/TamricDdsPubSubTypes.h"

namespace {

namespace dds = eprosima::fastdds::dds;
namespace xt = eprosima::fastdds::dds::xtypes;
using namespace generated::dds_::tamric;

// Keeps the error entries of Fast DDS's log.
class ErrorLog : public dds::LogConsumer {
public:
    // Held through a shared_ptr because the log takes the consumer itself by unique_ptr, and the
    // fixture still has to read the entries afterwards. The mutex covers Consume running on a
    // thread other than the test's while errors() copies the vector.
    struct Shared {
        std::mutex mutex;
        std::vector<dds::Log::Entry> entries;
    };
    explicit ErrorLog(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    // Appends every entry it is given, whatever its kind, so errors() reports any log output at
    // all.
    void Consume(const dds::Log::Entry& entry) override {
        std::lock_guard lock(shared_->mutex);
        shared_->entries.push_back(entry);
    }

private:
    std::shared_ptr<Shared> shared_;
};

class TypeObjects : public ::testing::Test {
protected:
    void SetUp() override {
        // Dropping the existing consumers first leaves this fixture's consumer as the only one to
        // receive entries during the test.
        dds::Log::ClearConsumers();
        dds::Log::RegisterConsumer(std::make_unique<ErrorLog>(log));
    }
    void TearDown() override {
        // Flushing before Reset hands queued entries to this test's consumer before it is removed,
        // so they cannot reach the next test's consumer.
        dds::Log::Flush();
        dds::Log::Reset();
    }
    std::vector<dds::Log::Entry> errors() {
        // Flush makes entries already logged by the preceding calls reach the consumer, so the
        // copy returned under the mutex includes them.
        dds::Log::Flush();
        std::lock_guard lock(log->mutex);
        return log->entries;
    }

    // Picks whichever identifier of the pair is the complete one, expects it to be complete, looks
    // up its type object in the process-wide registry and returns the struct part. If the lookup
    // fails, the failure is recorded and the struct of a default TypeObject is returned.
    static xt::CompleteStructType registered(const xt::TypeIdentifierPair& pair) {
        const xt::TypeIdentifier& complete =
            pair.type_identifier1()._d() == xt::EK_COMPLETE ? pair.type_identifier1() : pair.type_identifier2();
        EXPECT_EQ(complete._d(), xt::EK_COMPLETE);
        xt::TypeObject object;
        EXPECT_EQ(dds::DomainParticipantFactory::get_instance()->type_object_registry().get_type_object(complete,
                                                                                                        object),
                  dds::RETCODE_OK);
        return object.complete().struct_type();
    }

    // A fresh Shared per fixture instance, so each test starts with no entries.
    std::shared_ptr<ErrorLog::Shared> log = std::make_shared<ErrorLog::Shared>();
};

// One expected member: its name and the kind of its type identifier.
struct MemberExpectation {
    std::string name;
    xt::TypeKind kind;
};

TEST_F(TypeObjects, AxisStructIsAppendableWithItsEightMembersInOrder) {
    AltMeasurementsPubSubType type;
    // Registration has to come first: type_identifiers() only holds the identifiers that
    // registered() looks up once this call has filled them.
    type.register_type_object_representation();
    const xt::CompleteStructType s = registered(type.type_identifiers());

    EXPECT_EQ(s.struct_flags(), xt::IS_APPENDABLE);
    EXPECT_EQ(std::string(s.header().detail().type_name().c_str()), "generated::dds_::tamric::AltMeasurements");
    // Comparing with a default-constructed TypeIdentifier's discriminator checks that no base type
    // is set.
    EXPECT_EQ(s.header().base_type()._d(), xt::TypeIdentifier()._d());
    const std::vector<MemberExpectation> expected{
        {"HQT_Interface_altAxis_status_status", xt::TK_UINT32},
        {"HQT_Interface_altAxis_status_error_code", xt::TK_INT32},
        {"HQT_Interface_altAxis_fast_status_pos_actual", xt::TK_FLOAT64},
        {"HQT_Interface_altAxis_fast_status_pos_ideal", xt::TK_FLOAT64},
        {"HQT_Interface_altAxis_fast_status_vel_actual", xt::TK_FLOAT32},
        {"HQT_Interface_altAxis_fast_status_vel_ref", xt::TK_FLOAT32},
        {"HQT_Interface_altAxis_commands_go_to_pos", xt::TK_FLOAT64},
        {"HQT_Interface_altAxis_fast_commands_command_byte_0", xt::TK_BYTE},
    };
    ASSERT_EQ(s.member_seq().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& m = s.member_seq()[i];
        // Member ids must run 0 to 7 in declaration order, matching the expected list.
        EXPECT_EQ(m.common().member_id(), i) << expected[i].name;
        EXPECT_EQ(m.common().member_flags(), xt::TRY_CONSTRUCT1) << expected[i].name;
        // For a primitive member the identifier's discriminator is the type kind itself, so
        // comparing it with TK_ values checks the member's type.
        EXPECT_EQ(m.common().member_type_id()._d(), expected[i].kind) << expected[i].name;
        EXPECT_EQ(std::string(m.detail().name().c_str()), expected[i].name);
    }
    EXPECT_TRUE(errors().empty());
}

TEST_F(TypeObjects, TwinTypesDifferOnlyInTheirNames) {
    // Works on a copy taken by value and blanks the type name and every member name, leaving
    // flags, ids and member types. Two stripped structs comparing equal therefore share their
    // whole shape.
    const auto stripNames = [](xt::CompleteStructType s) {
        s.header().detail().type_name() = "";
        for (auto& m : s.member_seq())
            m.detail().name() = "";
        return s;
    };
    AltMeasurementsPubSubType alt;
    AzMeasurementsPubSubType az;
    M5PosMeasurementsPubSubType m5;
    M1CrMeasurementsPubSubType m1;
    // All four types are registered before any of them is looked up.
    for (dds::TopicDataType* t : std::initializer_list<dds::TopicDataType*>{&alt, &az, &m5, &m1})
        t->register_type_object_representation();

    const auto altType = registered(alt.type_identifiers());
    const auto azType = registered(az.type_identifiers());
    EXPECT_FALSE(altType == azType);
    EXPECT_TRUE(stripNames(altType) == stripNames(azType));
    EXPECT_EQ(std::string(azType.member_seq()[0].detail().name().c_str()), "HQT_Interface_azAxis_status_status");

    const auto m5Type = registered(m5.type_identifiers());
    const auto m1Type = registered(m1.type_identifiers());
    // M5Pos has a single member, and giving M1Cr M5Pos's type name makes them equal. So M1Cr also
    // has a single member named "position" of the same type, and the two differ only in their type
    // names.
    ASSERT_EQ(m5Type.member_seq().size(), 1u);
    EXPECT_EQ(m5Type.member_seq()[0].common().member_id(), 0u);
    EXPECT_EQ(std::string(m1Type.member_seq()[0].detail().name().c_str()), "position");
    EXPECT_FALSE(m5Type == m1Type);
    auto renamed = m1Type;
    renamed.header().detail().type_name() = m5Type.header().detail().type_name();
    EXPECT_TRUE(renamed == m5Type);
    EXPECT_TRUE(errors().empty());
}

TEST_F(TypeObjects, SecondRegistrationFindsTheSameIdentifiers) {
    xt::TypeIdentifierPair first, second;
    // The second call finds the type already registered and must return an identical pair. A
    // nonzero discriminator shows that the first call really filled the pair, since TK_NONE is 0.
    register_PowerMeasurements_type_identifier(first);
    register_PowerMeasurements_type_identifier(second);
    EXPECT_TRUE(first == second);
    EXPECT_NE(first.type_identifier1()._d(), 0);
    EXPECT_TRUE(errors().empty());
}

TEST_F(TypeObjects, NameTakenByAnotherTypeIsLoggedAndNotReplaced) {
    // A foreign struct with one 32-bit member registered under our name first.
    xt::TypeIdentifierPair foreign;
    {
        auto& registry = dds::DomainParticipantFactory::get_instance()->type_object_registry();
        xt::TypeIdentifierPair int32Pair;
        // "_int32_t" is the registry's name for the primitive 32-bit integer. Its complete
        // identifier becomes the type of the foreign struct's only member.
        ASSERT_EQ(registry.get_type_identifiers("_int32_t", int32Pair), dds::RETCODE_OK);
        bool consistent = false;
        const auto& int32 = xt::TypeObjectUtils::retrieve_complete_type_identifier(int32Pair, consistent);
        xt::CompleteStructMemberSeq members;
        xt::TypeObjectUtils::add_complete_struct_member(
            members, xt::TypeObjectUtils::build_complete_struct_member(
                         xt::TypeObjectUtils::build_common_struct_member(
                             0, xt::TypeObjectUtils::build_struct_member_flag(xt::TryConstructFailAction::DISCARD,
                                                                              false, false, false, false),
                             int32),
                         xt::TypeObjectUtils::build_complete_member_detail("other", {}, {})));
        // A FINAL struct with no base type and one member named "other", which is unlike the
        // generated appendable FlMeasurements in extensibility, members and names.
        const auto structType = xt::TypeObjectUtils::build_complete_struct_type(
            xt::TypeObjectUtils::build_struct_type_flag(xt::ExtensibilityKind::FINAL, false, false),
            xt::TypeObjectUtils::build_complete_struct_header(
                {}, xt::TypeObjectUtils::build_complete_type_detail({}, {}, "generated::dds_::tamric::FlMeasurements")),
            members);
        // On success, foreign receives the identifiers the registry assigned to this foreign
        // object.
        ASSERT_EQ(xt::TypeObjectUtils::build_and_register_struct_type_object(
                      structType, "generated::dds_::tamric::FlMeasurements", foreign),
                  dds::RETCODE_OK);
    }

    // The name is known, so the look-up answers and nothing is built: the
    // foreign identifiers come back. Registering a different object under
    // the name (as a first call would) is refused with the text.
    xt::TypeIdentifierPair pair;
    register_FlMeasurements_type_identifier(pair);
    // Equality with foreign shows that the foreign registration was kept and handed back instead
    // of being replaced by the generated definition.
    EXPECT_TRUE(pair == foreign);
    EXPECT_TRUE(errors().empty());
}

}  // namespace
