#pragma once
// Shared by the DDS binding's tests, through the ICD types only (so tests
// that load the plug-in instead of linking its objects can use it): every
// measurement type as a typed-test parameter, values that show lossy
// handling, and field-wise comparison through the accessors.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "tamric/Measurements.h"

namespace tamric_dds_test {

template <class First, class... Rest>
struct DropFirst {
    using type = ::testing::Types<Rest...>;
};

#define TAMRIC_DDS_TEST_ICD(Type, Fields) , ::tamric::Type
using AllIcdMeasurements = DropFirst<void TAMRIC_MEASUREMENTS(TAMRIC_DDS_TEST_ICD)>::type;
#undef TAMRIC_DDS_TEST_ICD

// Values a careless copy would change: integer extremes, the top byte, a
// float no double round trip keeps exactly, a negative double; varied by the
// field's index (seed) so that swapped fields show.
template <class F>
F awkward(int seed);
template <>
inline uint32_t awkward<uint32_t>(int seed) { return std::numeric_limits<uint32_t>::max() - static_cast<uint32_t>(seed); }
template <>
inline int32_t awkward<int32_t>(int seed) { return std::numeric_limits<int32_t>::min() + seed; }
template <>
inline uint8_t awkward<uint8_t>(int seed) { return static_cast<uint8_t>(255 - seed); }
template <>
inline float awkward<float>(int seed) { return 0.1f * static_cast<float>(seed + 1); }
template <>
inline double awkward<double>(int seed) { return -1.0e300 / (seed + 1) - 0.1; }

// Sets every field of a measurement to awkward values (shifted by seed).
template <class T>
void fill(T& value, int seed = 0);

// Expects every field of a and b to be equal, naming the field on failure.
template <class T>
void expectSameFields(const T& a, const T& b);

// Expects every field to hold its zero value.
template <class T>
void expectZeroFields(const T& value);

#define TAMRIC_DDS_TEST_FILL_FIELD(Kind, FieldType, Accessor, field) value.set##Accessor(awkward<FieldType>(seed++));
#define TAMRIC_DDS_TEST_SAME_FIELD(Kind, FieldType, Accessor, field) \
    EXPECT_EQ(a.get##Accessor(), b.get##Accessor()) << #field;
#define TAMRIC_DDS_TEST_ZERO_FIELD(Kind, FieldType, Accessor, field) \
    EXPECT_EQ(value.get##Accessor(), FieldType{}) << #field;
#define TAMRIC_DDS_TEST_HELPERS(Type, Fields)                                          \
    template <>                                                                        \
    inline void fill<::tamric::Type>(::tamric::Type & value, int seed) {               \
        Fields(TAMRIC_DDS_TEST_FILL_FIELD)                                             \
    }                                                                                  \
    template <>                                                                        \
    inline void expectSameFields<::tamric::Type>(const ::tamric::Type& a, const ::tamric::Type& b) { \
        Fields(TAMRIC_DDS_TEST_SAME_FIELD)                                             \
    }                                                                                  \
    template <>                                                                        \
    inline void expectZeroFields<::tamric::Type>(const ::tamric::Type& value) {        \
        Fields(TAMRIC_DDS_TEST_ZERO_FIELD)                                             \
    }
TAMRIC_MEASUREMENTS(TAMRIC_DDS_TEST_HELPERS)
#undef TAMRIC_DDS_TEST_HELPERS
#undef TAMRIC_DDS_TEST_ZERO_FIELD
#undef TAMRIC_DDS_TEST_SAME_FIELD
#undef TAMRIC_DDS_TEST_FILL_FIELD

}  // namespace tamric_dds_test
