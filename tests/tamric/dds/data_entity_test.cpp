// The DDS data entities over their samples: owned and borrowed samples, copies
// that share nothing, the move onto another sample, and the cast back from an
// ICD value that refuses other middlewares' entities.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "DdsTestSupport.h"
#include "qam/ps/DdsDataEntity.h"
#include "qam/testing/LogCapture.h"

namespace {

using tamric_dds_test::expectSameFields;
using tamric_dds_test::expectZeroFields;
using tamric_dds_test::fill;
using vek::qam::icd::dds::noOpDeleter;

template <class M>
class EveryEntity : public ::testing::Test {
protected:
    using T = typename M::Icd;
    using ST = typename M::Entity;
    using Sample = typename M::Sample;

    // A borrowed entity over lender, as a subscriber builds over a loan.
    static ST borrow(Sample& lender) { return ST(&lender, &noOpDeleter<Sample>); }
};
TYPED_TEST_SUITE(EveryEntity, tamric_dds_test::AllMeasurements);

// A default entity and one from createDataEntityInternal both read zero. After fill, cloneKey
// still gives all zeros, and its dynamic type is ST. Comparing the source with a freshly filled
// reference shows that cloneKey did not clear or change its source.
TYPED_TEST(EveryEntity, NewEntitiesAndKeyClonesReadZero) {
    using T = typename TypeParam::Icd;
    using ST = typename TypeParam::Entity;
    ST entity;
    expectZeroFields<T>(entity);
    expectZeroFields<T>(*vek::qam::ps::createDataEntityInternal<T, ST>());

    fill<T>(entity);
    const std::unique_ptr<T> key = entity.cloneKey();
    expectZeroFields<T>(*key);
    EXPECT_NE(dynamic_cast<ST*>(key.get()), nullptr);
    ST reference;
    fill<T>(reference);
    expectSameFields<T>(entity, reference);  // cloneKey left its source alone
}

// These entities have no key fields, so keyEquals is false even against the entity itself or its
// own clone. No two values of the type ever count as the same instance.
TYPED_TEST(EveryEntity, HasNoKeyAndEqualsNoKey) {
    using T = typename TypeParam::Icd;
    typename TypeParam::Entity entity;
    fill<T>(entity);
    EXPECT_FALSE(entity.hasKey());
    EXPECT_FALSE(entity.keyEquals(entity));
    EXPECT_FALSE(entity.keyEquals(*entity.clone()));
}

// Writes through the borrowed entity land in lender, while clone makes its own copy. Resetting
// lender to Sample{} leaves the copy at fill 2, and filling the copy with 5 leaves lenderView at
// zero. In both directions nothing is shared.
TYPED_TEST(EveryEntity, BorrowedEntityWritesThroughAndItsCloneOwnsACopy) {
    using T = typename TypeParam::Icd;
    using ST = typename TypeParam::Entity;
    using Sample = typename TypeParam::Sample;
    Sample lender;
    std::unique_ptr<T> copy;
    {
        ST borrowed = TestFixture::borrow(lender);
        fill<T>(borrowed, 2);
        copy = borrowed.clone();
        expectSameFields<T>(borrowed, *copy);
    }  // destroying the borrowed entity leaves the lender's sample alone

    ST lenderView = TestFixture::borrow(lender);
    ST expected;
    fill<T>(expected, 2);
    expectSameFields<T>(lenderView, expected);

    // Assigning Sample{} stands for the lender handing the same storage out again.
    lender = Sample{};  // the lender reuses its sample; the clone keeps its values
    expectSameFields<T>(*copy, expected);
    fill<T>(*copy, 5);
    expectZeroFields<T>(lenderView);
}

// The bytes of source.sample are saved before createDataEntityFrom runs. After the copy is
// refilled with 9, memcmp compares the bytes against that save, so any write reaching the source's
// sample would show.
TYPED_TEST(EveryEntity, EntityFromASampleIsACopyNotAView) {
    using T = typename TypeParam::Icd;
    using ST = typename TypeParam::Entity;
    ST source;
    fill<T>(source, 4);
    const auto before = *source.sample;
    std::shared_ptr<T> copy = vek::qam::ps::createDataEntityFrom<T, ST>(*source.sample);
    expectSameFields<T>(*copy, source);
    fill<T>(*copy, 9);
    EXPECT_EQ(std::memcmp(source.sample.get(), &before, sizeof before), 0);
}

// Move-assigning a borrowed entity repoints sample at the new lender. Here it goes from first to
// second, and first keeps its zeros because nothing was written to it.
TYPED_TEST(EveryEntity, MoveOntoAnotherLoanReleasesNothingAndReadsTheNewSample) {
    using T = typename TypeParam::Icd;
    using ST = typename TypeParam::Entity;
    using Sample = typename TypeParam::Sample;
    Sample first, second;
    ST expected;
    fill<T>(expected, 6);
    second = *expected.sample;

    // This entity starts with a null sample, so the first move replaces a sample that is not
    // there.
    ST placeholder(nullptr, &noOpDeleter<Sample>);
    placeholder = TestFixture::borrow(first);
    placeholder = TestFixture::borrow(second);
    expectSameFields<T>(placeholder, expected);
    EXPECT_EQ(placeholder.sample.get(), &second);
    expectZeroFields<T>(TestFixture::borrow(first));

    // An owning entity moved onto a borrowed one frees its own sample (the
    // leak checkers of the sanitizer builds would see it otherwise).
    ST owner;
    // owner starts with a sample it allocated itself; after the move it points at first.
    owner = TestFixture::borrow(first);
    EXPECT_EQ(owner.sample.get(), &first);
}

// obtainImpl is called with a const reference and with a mutable one. Each time it returns the
// very entity passed in, and it logs nothing on success.
TYPED_TEST(EveryEntity, ObtainImplReturnsTheEntityItself) {
    using T = typename TypeParam::Icd;
    using ST = typename TypeParam::Entity;
    vek::qam::testing::LogCapture logs;
    auto logger = log4cplus::Logger::getInstance("test.obtain");
    ST entity;
    const T& asIcd = entity;
    EXPECT_EQ((&vek::qam::ps::obtainImpl<T, ST>(asIcd, logger)), &entity);
    T& mutableIcd = entity;
    EXPECT_EQ((&vek::qam::ps::obtainImpl<T, ST>(mutableIcd, logger)), &entity);
    EXPECT_TRUE(logs.lines().empty());
}

// An ICD value of another implementation, as the OPC UA plug-in would hand in.
class OpcUaLikeAlt : public tamric::AltMeasurements {
public:
    std::unique_ptr<tamric::AltMeasurements> clone() const override { return nullptr; }
    bool keyEquals(const tamric::AltMeasurements&) const override { return false; }
    std::unique_ptr<tamric::AltMeasurements> cloneKey() const override { return nullptr; }
    bool hasKey() const override { return false; }
// For each field this expands to a plain member named after the field with a trailing underscore,
// plus the getter and setter overrides that read and write it. The class stores its values apart
// from any DDS sample.
#define OPCUA_LIKE_FIELD(Kind, FieldType, Accessor, field) \
    FieldType field##_{};                                   \
    FieldType get##Accessor() const override { return field##_; } \
    void set##Accessor(FieldType v) override { field##_ = v; }
    TAMRIC_ALTMEASUREMENTS_FIELDS(OPCUA_LIKE_FIELD)
#undef OPCUA_LIKE_FIELD
};

// A value of a type other than ST is refused with IllegalStateException carrying text. There are
// two calls, const and mutable, with ERROR enabled, so two log lines are expected. The field stays
// 17, showing the refused value was not touched.
TEST(ObtainImpl, RefusesAnotherMiddlewaresValueWithItsTextAndAnErrorLog) {
    using ST = generated::ddsimpl::tamric::AltMeasurements;
    const std::string text = "Data type for instance or value is incorrect. Not a DDS supported type";
    vek::qam::testing::LogCapture logs;
    auto logger = log4cplus::Logger::getInstance("test.obtain");
    OpcUaLikeAlt foreign;
    foreign.setHQT_Interface_altAxis_status_status(17);
    try {
        (void)vek::qam::ps::obtainImpl<tamric::AltMeasurements, ST>(
            static_cast<const tamric::AltMeasurements&>(foreign), logger);
        FAIL() << "no exception";
    } catch (const vek::qam::IllegalStateException& e) {
        EXPECT_EQ(e.what(), text);
    }
    EXPECT_THROW((void)(vek::qam::ps::obtainImpl<tamric::AltMeasurements, ST>(
                     static_cast<tamric::AltMeasurements&>(foreign), logger)),
                 vek::qam::IllegalStateException);
    EXPECT_EQ(logs.find("test.obtain", text).size(), 2u);
    EXPECT_EQ(foreign.getHQT_Interface_altAxis_status_status(), 17u);

    // Nothing is logged on a logger that has ERROR switched off.
    logs.clear();
    // With the level at OFF the refusal still throws, but nothing is written to the log.
    logger.setLogLevel(log4cplus::OFF_LOG_LEVEL);
    EXPECT_THROW((void)(vek::qam::ps::obtainImpl<tamric::AltMeasurements, ST>(
                     static_cast<const tamric::AltMeasurements&>(foreign), logger)),
                 vek::qam::IllegalStateException);
    EXPECT_TRUE(logs.find("test.obtain", text).empty());
    // log4cplus loggers are shared by name, so the level is reset here to keep it from carrying
    // into later tests.
    logger.setLogLevel(log4cplus::NOT_SET_LOG_LEVEL);
}

// The assignment goes through the base-class type across implementations. Afterwards, setting -5
// on dds leaves opcua's field as it was, so the values were copied and not linked. The second
// assignment checks the reverse direction, back into a DDS entity.
TEST(AssignmentAcrossMiddlewares, CopiesEveryFieldAndSharesNothing) {
    generated::ddsimpl::tamric::AltMeasurements dds;
    tamric_dds_test::fill<tamric::AltMeasurements>(dds, 3);
    OpcUaLikeAlt opcua;
    static_cast<tamric::AltMeasurements&>(opcua) = dds;
    expectSameFields<tamric::AltMeasurements>(opcua, dds);
    dds.setHQT_Interface_altAxis_status_error_code(-5);
    EXPECT_NE(opcua.getHQT_Interface_altAxis_status_error_code(), -5);

    generated::ddsimpl::tamric::AltMeasurements back;
    static_cast<tamric::AltMeasurements&>(back) = opcua;
    expectSameFields<tamric::AltMeasurements>(back, opcua);
}

// Setting -1 must reach the sample's field unchanged. All 256 byte values must round-trip. The
// float one step above 0.1f is compared bit for bit with memcmp, so any rounding would show. Both
// infinities must round-trip. NaN is checked with isnan, since NaN never compares equal to itself.
TEST(AccessorValues, PassUnchangedThroughTheSample) {
    generated::ddsimpl::tamric::AltMeasurements e;
    e.setHQT_Interface_altAxis_status_error_code(-1);
    EXPECT_EQ(e.sample->HQT_Interface_altAxis_status_error_code, -1);
    for (int b = 0; b <= 255; ++b) {
        e.setHQT_Interface_altAxis_fast_commands_command_byte_0(static_cast<uint8_t>(b));
        ASSERT_EQ(e.getHQT_Interface_altAxis_fast_commands_command_byte_0(), b);
    }
    const float f = std::nextafter(0.1f, 1.0f);
    e.setHQT_Interface_altAxis_fast_status_vel_ref(f);
    EXPECT_EQ(std::memcmp(&e.sample->HQT_Interface_altAxis_fast_status_vel_ref, &f, sizeof f), 0);
    for (double d : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        e.setHQT_Interface_altAxis_commands_go_to_pos(d);
        EXPECT_EQ(e.getHQT_Interface_altAxis_commands_go_to_pos(), d);
    }
    e.setHQT_Interface_altAxis_commands_go_to_pos(std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(std::isnan(e.getHQT_Interface_altAxis_commands_go_to_pos()));
}

}  // namespace
