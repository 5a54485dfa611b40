#pragma once
// Shared by the tests that link the plug-in's objects: every measurement type
// with its DDS data entity, sample and type support as a typed-test
// parameter, besides the ICD-level helpers.
#include "MeasurementTestSupport.h"
#include "tamric/dds/DataEntities.h"

namespace tamric_dds_test {

// One measurement type: the ICD type, its DDS data entity and its DDS sample.
template <class T, class ST>
struct Measurement {
    using Icd = T;
    using Entity = ST;
    using Sample = typename ST::DdsType;
    using PubSubType = typename ST::PubSubType;
};

#define TAMRIC_DDS_TEST_MEASUREMENT(Type, Fields) \
    , ::tamric_dds_test::Measurement<::tamric::Type, ::generated::ddsimpl::tamric::Type>
using AllMeasurements = DropFirst<void TAMRIC_MEASUREMENTS(TAMRIC_DDS_TEST_MEASUREMENT)>::type;
#undef TAMRIC_DDS_TEST_MEASUREMENT

}  // namespace tamric_dds_test
