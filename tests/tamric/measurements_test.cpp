// The abstract measurement types: assignment through the accessors, for every
// type of the catalogue, with an in-test implementation that records each
// setter call.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "tamric/Measurements.h"
#include "tamric/TamricTypeTraits.h"

namespace {

// Fields hold their values; every setter call is appended to a shared log.
#define RECORDING_FIELD(Kind, FieldType, Accessor, field)                \
    FieldType field##_{};                                                \
    FieldType get##Accessor() const override { return field##_; }        \
    void set##Accessor(FieldType v) override {                           \
        field##_ = v;                                                    \
        log.push_back(#field);                                           \
    }

// Defines one Recording struct per catalogue type on top of the abstract type. The clone and key
// members are stubs that return null or false, because these tests only use the accessors, and
// each field comes from RECORDING_FIELD.
#define RECORDING_MEASUREMENT(Type, Fields)                                                    \
    struct Recording##Type : tamric::Type {                                                    \
        std::vector<std::string> log;                                                          \
        std::unique_ptr<tamric::Type> clone() const override { return nullptr; }                \
        bool keyEquals(const tamric::Type&) const override { return false; }                   \
        std::unique_ptr<tamric::Type> cloneKey() const override { return nullptr; }             \
        bool hasKey() const override { return false; }                                         \
        Fields(RECORDING_FIELD)                                                                \
    };
TAMRIC_MEASUREMENTS(RECORDING_MEASUREMENT)
#undef RECORDING_MEASUREMENT
#undef RECORDING_FIELD

// Distinct, awkward values per field kind: the extremes of the integers, a
// float that a round trip through double would not keep, negative doubles.
template <class F>
F awkward(int index);
// The integer values ignore index, so fields of the same integer type get the same extreme. Floats
// and doubles vary with index: index 0 gives 0.1f and -1.0e300, and index 1 gives 0.2f and
// -5.0e299.
template <>
uint32_t awkward<uint32_t>(int) { return std::numeric_limits<uint32_t>::max(); }
template <>
int32_t awkward<int32_t>(int) { return std::numeric_limits<int32_t>::min(); }
template <>
uint8_t awkward<uint8_t>(int) { return 255; }
template <>
float awkward<float>(int index) { return 0.1f * static_cast<float>(index + 1); }
template <>
double awkward<double>(int index) { return -1.0e300 / (index + 1); }

template <class R>
struct Filler;

#define FILLER(Type, Fields)                                                                   \
    template <>                                                                                \
    struct Filler<Recording##Type> {                                                           \
        static std::vector<std::string> fill(Recording##Type& r) {                             \
            std::vector<std::string> names;                                                    \
            int index = 0;                                                                     \
            Fields(FILL_FIELD) return names;                                                   \
        }                                                                                      \
        static void expectEqual(const Recording##Type& a, const Recording##Type& b) {          \
            Fields(EXPECT_FIELD)                                                               \
        }                                                                                      \
    };
// index counts up per field, and names are pushed in setter order, so the returned list is the
// order a field-by-field copy must reproduce in the target's log.
#define FILL_FIELD(Kind, FieldType, Accessor, field) \
    r.set##Accessor(awkward<FieldType>(index++));    \
    names.push_back(#field);
#define EXPECT_FIELD(Kind, FieldType, Accessor, field) \
    EXPECT_EQ(a.get##Accessor(), b.get##Accessor()) << #field;
TAMRIC_MEASUREMENTS(FILLER)
#undef FILLER
#undef FILL_FIELD
#undef EXPECT_FIELD

// Assigns through the ICD type, as a subscriber's readInstance does.
template <class R>
void assign(R& target, const R& source) {
    using Icd = std::remove_reference_t<decltype(*source.clone())>;
    // The decltype above is not evaluated, so the stub clone is never called; it only names the
    // abstract type. Casting both sides to that type makes the copy use its assignment operator
    // instead of the Recording struct's implicit one, which would copy the log and the fields
    // directly without calling any setter.
    static_cast<Icd&>(target) = static_cast<const Icd&>(source);
}

template <class R>
class MeasurementAssignment : public ::testing::Test {};

// The macro emits a comma before each name, so a leading void absorbs the first comma and is then
// dropped. For example, void, RecordingA, RecordingB becomes Types<RecordingA, RecordingB>.
template <class Ignored, class... Types>
struct DropFirst {
    using type = ::testing::Types<Types...>;
};
#define RECORDING_NAME(Type, Fields) , Recording##Type
using RecordingTypes = DropFirst<void TAMRIC_MEASUREMENTS(RECORDING_NAME)>::type;
#undef RECORDING_NAME
TYPED_TEST_SUITE(MeasurementAssignment, RecordingTypes);

TYPED_TEST(MeasurementAssignment, CopiesEveryFieldExactlyOnceInFieldOrder) {
    TypeParam source, target, snapshot;
    const auto fieldOrder = Filler<TypeParam>::fill(source);
    assign(target, source);
    // target starts with an empty log, so its log after the assignment lists exactly the setter
    // calls made by the copy, and each field must appear once and in field order.
    EXPECT_EQ(target.log, fieldOrder);
    Filler<TypeParam>::expectEqual(source, target);

    // The copy shares nothing: changing the source afterwards leaves it alone.
    assign(snapshot, target);
    // A default-constructed source has zero fields, and overwriting source with it must leave
    // target unchanged, as compared against snapshot.
    assign(source, TypeParam{});
    Filler<TypeParam>::expectEqual(target, snapshot);
}

TYPED_TEST(MeasurementAssignment, SelfAssignmentKeepsEveryValue) {
    TypeParam entity, reference;
    // The values are deterministic, so entity and reference start out equal, and any change made
    // by the self-assignment shows up as a mismatch.
    Filler<TypeParam>::fill(entity);
    Filler<TypeParam>::fill(reference);
    assign(entity, entity);
    Filler<TypeParam>::expectEqual(entity, reference);
}

TEST(MeasurementTraits, LibraryAndTypeNames) {
    EXPECT_STREQ(vek::qam::QamTypeTraits<tamric::AltMeasurements>::libraryName, "tamric");
    EXPECT_STREQ(vek::qam::QamTypeTraits<tamric::M1CrMeasurements>::name, "M1CrMeasurements");
}

}  // namespace
