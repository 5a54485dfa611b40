// The plug-in as the qam core sees it: loaded by name, its DataEntity entries
// found by name, their entities used only through the ICD types.
#include <gtest/gtest.h>

#include <memory>

#include "MeasurementTestSupport.h"
#include "qam/ZocFactory.h"
#include "tamric/TamricTypeTraits.h"

namespace {

template <class M>
class EveryPluginEntity : public ::testing::Test {};
TYPED_TEST_SUITE(EveryPluginEntity, tamric_dds_test::AllIcdMeasurements);

TYPED_TEST(EveryPluginEntity, DataEntityEntryMakesEmptyIndependentEntities) {
    using T = TypeParam;
    vek::qam::ZocFactory factory;
    std::unique_ptr<T> entity = factory.createDataEntity<T>("dds://1/t");
    ASSERT_TRUE(entity);
    tamric_dds_test::expectZeroFields<T>(*entity);
    EXPECT_FALSE(entity->hasKey());

    tamric_dds_test::fill<T>(*entity, 2);
    std::unique_ptr<T> copy = entity->clone();
    tamric_dds_test::expectSameFields<T>(*entity, *copy);
    EXPECT_EQ(typeid(*copy), typeid(*entity));
    tamric_dds_test::expectZeroFields<T>(*entity->cloneKey());

    std::unique_ptr<T> other = factory.createDataEntity<T>("dds://1/t");
    tamric_dds_test::expectZeroFields<T>(*other);
    *other = *entity;
    tamric_dds_test::expectSameFields<T>(*entity, *other);
}

}  // namespace
