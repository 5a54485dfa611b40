// The OPC UA data entities: conversion to and from node values, copies, and
// the helpers around them. No server needed.
#include <cstring>

#include <gtest/gtest.h>

#include "OpcUaTestSupport.h"
#include "qam/ps/internal/OpcUaBasePubSub.h"
#include "qam/testing/LogCapture.h"

using namespace opcua_test;
using vek::qam::icd::opcua::QamOpcUaTraits;

namespace {

// Typed fixture over AllTypes: each TypeParam supplies the interface type T, the generated
// implementation ST and a name, and CaseNames labels the instantiations by them.
template <class C>
class DataEntityTest : public ::testing::Test {};
TYPED_TEST_SUITE(DataEntityTest, AllTypes, CaseNames);

TYPED_TEST(DataEntityTest, EveryWayOfMakingAnEntityGivesZeroFields) {
    using T = typename TypeParam::T;
    using ST = typename TypeParam::ST;
    ST filled;
    // Filled first, so that cloneKey, whose result must have zero fields, is shown not to carry
    // the source's values along.
    fill(filled, 3);
    log4cplus::Logger logger = log4cplus::Logger::getInstance("test");
    std::vector<std::unique_ptr<T>> made;
    made.push_back(std::make_unique<ST>());
    made.push_back(QamOpcUaTraits<T>::makeImpl());
    made.push_back(filled.cloneKey());
    made.push_back(vek::qam::ps::createDataEntityImpl<ST>(logger));
    // One 0.0 per field: fields() reads every field of an entity as a double, so an entity made in
    // any of the ways below must compare equal to this.
    const std::vector<double> zeros(ST::fieldCount, 0.0);
    for (const auto& entity : made)
        EXPECT_EQ(fields(*entity), zeros);
    EXPECT_EQ(fields(*vek::qam::ps::createDataEntityInternal<T, ST>(logger)), zeros);
    ST fresh;
    const UA_DataValue* values = fresh.getOpcUaDataValues();
    // The two multi-field types expose eight values and every other type one; the next check ties
    // that count to fieldCount for all of them.
    EXPECT_EQ(fresh.getDataValueCount(), TypeParam::name == std::string("AltMeasurements") ||
                                                 TypeParam::name == std::string("AzMeasurements")
                                             ? 8u
                                             : 1u);
    EXPECT_EQ(fresh.getDataValueCount(), ST::fieldCount);
    // Even an entity that was never set has its first value marked as present.
    EXPECT_TRUE(values[0].hasValue);
}

TYPED_TEST(DataEntityTest, ValuesViewTheFieldsWithoutTimestamps) {
    using ST = typename TypeParam::ST;
    ST entity;
    const UA_DataValue* values = entity.getOpcUaDataValues();
    // Repeated calls return the same array, which lets the loop below read through a pointer taken
    // before the fields changed.
    EXPECT_EQ(values, entity.getOpcUaDataValues());
    fill(entity, 5);  // after the array was handed out: it shows the new values
    const auto expected = fields(entity);
    for (std::size_t i = 0; i < ST::fieldCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(values[i].hasValue);
        EXPECT_FALSE(values[i].hasSourceTimestamp);
        EXPECT_FALSE(values[i].hasServerTimestamp);
        EXPECT_FALSE(values[i].hasStatus);
        // NODELETE marks each variant as not owning its data: it points at the entity's field, so
        // freeing the variant leaves the field alone.
        EXPECT_EQ(values[i].value.storageType, UA_VARIANT_DATA_NODELETE);
        EXPECT_TRUE(UA_Variant_isScalar(&values[i].value));
        EXPECT_EQ(asDouble(values[i].value), expected[i]);
    }
}

TYPED_TEST(DataEntityTest, SetFromValuesRoundTrips) {
    using ST = typename TypeParam::ST;
    ST source;
    fill(source, 7);
    ST target;
    target.setOpcUaDataValues(source.getOpcUaDataValues());
    EXPECT_EQ(fields(target), fields(source));
}

TYPED_TEST(DataEntityTest, ClonesAndCopiesAreIndependentOfTheirSource) {
    using T = typename TypeParam::T;
    using ST = typename TypeParam::ST;
    auto source = std::make_unique<ST>();
    fill(*source, 2);
    // The array is built before the copies, so a copy that kept the source's pointers would show
    // the source's later values, or freed memory after the reset below.
    source->getOpcUaDataValues();
    std::unique_ptr<T> clone = source->clone();
    ST copied(*source);
    const auto before = fields(*source);
    fill(*source, 9);
    EXPECT_EQ(fields(*clone), before);
    EXPECT_EQ(fields(copied), before);
    // Their value arrays view their own fields, also once the source is gone.
    const UA_DataValue* cloneValues = dynamic_cast<ST&>(*clone).getOpcUaDataValues();
    const UA_DataValue* copiedValues = copied.getOpcUaDataValues();
    source.reset();
    for (std::size_t i = 0; i < ST::fieldCount; ++i) {
        EXPECT_EQ(asDouble(cloneValues[i].value), before[i]);
        EXPECT_EQ(asDouble(copiedValues[i].value), before[i]);
    }
}

TYPED_TEST(DataEntityTest, KeylessAndCopiedByGetters) {
    using T = typename TypeParam::T;
    using ST = typename TypeParam::ST;
    ST entity;
    // An entity without a key is not key-equal even to itself.
    EXPECT_FALSE(entity.keyEquals(entity));
    EXPECT_FALSE(entity.hasKey());
    ST other;
    fill(other, 4);
    entity.copy(other);
    EXPECT_EQ(fields(entity), fields(other));
    // isImpl tells the generated implementation from any other object of T, and answers false for
    // a null pointer.
    EXPECT_FALSE(QamOpcUaTraits<T>::isImpl(nullptr));
    EXPECT_TRUE(QamOpcUaTraits<T>::isImpl(&entity));
}

TYPED_TEST(DataEntityTest, ValueOfAnotherTypeOrWithoutValueIsRefused) {
    using ST = typename TypeParam::ST;
    ST entity;
    fill(entity, 1);
    const auto before = fields(entity);
    // One value per field, each holding a string where a number is expected; it is refused at the
    // first value, so no field is written.
    std::vector<UA_DataValue> values(ST::fieldCount);
    UA_String text = UA_STRING_STATIC("text");
    for (auto& v : values) {
        UA_DataValue_init(&v);
        UA_Variant_setScalar(&v.value, &text, &UA_TYPES[UA_TYPES_STRING]);
        v.hasValue = true;
    }
    EXPECT_THROW(entity.setOpcUaDataValues(values.data()), std::exception);
    // Only the first value is cleared, so this case fails on a value with no content at all; the
    // fields still hold what fill set.
    UA_DataValue_init(&values[0]);  // no value at all
    EXPECT_THROW(entity.setOpcUaDataValues(values.data()), std::exception);
    EXPECT_EQ(fields(entity), before);
}

TEST(DataEntity, WrongTypeInTheThirdValueLeavesAPartialUpdate) {
    generated::opcua::tamric::AltMeasurements source;
    fill(source, 6);
    std::vector<UA_DataValue> values(8);
    // A shallow byte copy: the variants still point at the source's fields, which stay alive until
    // the end of the test.
    std::memcpy(values.data(), source.getOpcUaDataValues(), sizeof(UA_DataValue) * 8);
    UA_Int32 wrong = 42;
    // The third value becomes an Int32, so values 0 and 1 are applied before the throw and values
    // 2 to 7 keep the target's old contents, as checked below.
    UA_Variant_setScalar(&values[2].value, &wrong, &UA_TYPES[UA_TYPES_INT32]);
    generated::opcua::tamric::AltMeasurements target;
    fill(target, 1);
    const auto before = fields(target);
    try {
        target.setOpcUaDataValues(values.data());
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        // The message names the refused field, qualified by its type's name.
        EXPECT_NE(std::string(e.what()).find("::tamric::AltMeasurements.HQT_Interface_altAxis_fast_status_pos_actual"),
                  std::string::npos)
            << e.what();
    }
    const auto after = fields(target);
    const auto sent = fields(source);
    EXPECT_EQ(after[0], sent[0]);
    EXPECT_EQ(after[1], sent[1]);
    for (int i = 2; i < 8; ++i)
        EXPECT_EQ(after[i], before[i]) << i;
}

TEST(DataEntity, BadStatusWithTheRightTypeIsAccepted) {
    generated::opcua::tamric::FlMeasurements entity;
    UA_DataValue value;
    UA_DataValue_init(&value);
    double pressure = 3.25;
    UA_Variant_setScalar(&value.value, &pressure, &UA_TYPES[UA_TYPES_DOUBLE]);
    value.hasStatus = true;
    // A bad status does not stop a value of the right type from being taken.
    value.status = UA_STATUSCODE_BADNOCOMMUNICATION;
    entity.setOpcUaDataValues(&value);
    EXPECT_EQ(entity.getPressure(), 3.25);
}

TEST(DataEntity, ObtainImplRefusesAnotherImplementationWithALog) {
    vek::qam::testing::LogCapture logs;
    log4cplus::Logger logger = log4cplus::Logger::getInstance("zoc.qam.opcua.publisher");
    generated::opcua::tamric::PowerMeasurements entity;
    // For an object that already is the generated type, obtainImpl hands back that same object.
    EXPECT_EQ((&vek::qam::ps::obtainImpl<tamric::PowerMeasurements, generated::opcua::tamric::PowerMeasurements>(
                  entity, logger)),
              &entity);
    // A second implementation of the interface, whose power getter alone returns something usable.
    struct Other : tamric::PowerMeasurements {
        std::unique_ptr<tamric::PowerMeasurements> clone() const override { return nullptr; }
        bool keyEquals(const tamric::PowerMeasurements&) const override { return false; }
        std::unique_ptr<tamric::PowerMeasurements> cloneKey() const override { return nullptr; }
        bool hasKey() const override { return false; }
        double getPower() const override { return 1.5; }
        void setPower(double) override {}
    } other;
    try {
        vek::qam::ps::obtainImpl<tamric::PowerMeasurements, generated::opcua::tamric::PowerMeasurements>(other, logger);
        FAIL() << "no exception";
    } catch (const vek::qam::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "data type for instance or value is incorrect. Not a OpcUa supported type");
    }
    // The refusal is also logged on the logger passed to obtainImpl, under that logger's name.
    EXPECT_TRUE(logs.contains("zoc.qam.opcua.publisher",
                              "data type for instance or value is incorrect. Not a OpcUa supported type"));
    EXPECT_FALSE(vek::qam::icd::opcua::QamOpcUaTraits<tamric::PowerMeasurements>::isImpl(&other));
    // copy reads the other entity through its getters, so it accepts an implementation that
    // obtainImpl refuses.
    entity.copy(other);
    EXPECT_EQ(entity.getPower(), 1.5);
}

}  // namespace
