#pragma once
// Shared by the tests that link the plug-in's objects: every measurement type
// with its DDS data entity, sample and type support as a typed-test
// parameter, besides the ICD-level helpers.
#include <chrono>
#include <thread>

#include <fastdds/dds/publisher/DataWriter.hpp>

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

// Waits until writer has matched a reader: a sample written before would not
// reach it.
inline bool matchedAReader(eprosima::fastdds::dds::DataWriter& writer) {
    for (int i = 0; i < 1000; ++i) {
        eprosima::fastdds::dds::PublicationMatchedStatus status;
        writer.get_publication_matched_status(status);
        if (status.current_count > 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace tamric_dds_test
