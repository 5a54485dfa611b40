// Behaviour every YRK data entity shares, and the value entities.
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include "entity_test_support.h"
#include "qam/ps/Traceable.h"
#include "vorel/yrk/VorelYrkImpl.h"

namespace {

using namespace entity_test;
using vek::qam::ps::YrkDataEntity;

// clone returns unique_ptr of the interface type, so element_type names that interface. For
// example, AltForwardCommandParamImpl gives vorel::AltForwardCommandParam.
template <class Impl>
using IcdOf = typename decltype(std::declval<const Impl&>().clone())::element_type;

// Encoding length of a clone of a new entity, in which every field is present
// (status types: common holds 0.0, false and "", 13 bytes).
const std::map<std::string, std::size_t> completeSize = {
    {"AltAz", 18},   {"RaDec", 18},  {"XY", 18},     {"PresetArgs", 92}, {"PointingCorrection", 72},
    {"SiteData", 117}, {"AltSv", 34}, {"AltForwardCommandParam", 11}, {"AzSv", 34},
    {"AzForwardCommandParam", 11}, {"TrackSv", 53}, {"TrackTarget", 145}, {"M5PosSv", 24},
    {"M1crSv", 24},  {"PowerSv", 24}, {"FlSv", 24},  {"AuxSv", 17},     {"CommonSvParameters", 13}};

// Encoding of a new entity: nothing, or the empty embedded messages.
const std::map<std::string, std::string> freshBytes = {
    {"AltSv", bytes({0x0A, 0x00})},   {"AzSv", bytes({0x0A, 0x00})},   {"TrackSv", bytes({0x0A, 0x00})},
    {"TrackTarget", bytes({0x0A, 0x00, 0x4A, 0x00})}, {"M5PosSv", bytes({0x0A, 0x00})},
    {"M1crSv", bytes({0x0A, 0x00})},  {"PowerSv", bytes({0x0A, 0x00})}, {"FlSv", bytes({0x0A, 0x00})},
    {"AuxSv", bytes({0x0A, 0x00})}};

// The protobuf message name is the key into completeSize and freshBytes, so those keys must match
// the message names exactly.
template <class Impl>
std::string typeName() {
    return Impl::Message::descriptor()->name();
}

template <class Impl>
std::string encode(const Impl& entity) {
    // out starts non-empty, so the check shows that toByteArray replaces the string rather than
    // appending to it.
    std::string out = "junk";
    EXPECT_TRUE(entity.toByteArray(out));
    return out;
}

// A complete message of the type with distinct values, as bytes.
template <class Impl>
std::string completeBytes() {
    // fillAll on a new message gives every field, nested ones included, a distinct value. This
    // makes a lost or swapped field visible in the bytes.
    typename Impl::Message message;
    int counter = 0;
    fillAll(message, counter);
    return message.SerializeAsString();
}

template <class Impl>
class EveryEntity : public ::testing::Test {};

using EntityTypes = ::testing::Types<
    vorel::yrk::AltAzImpl, vorel::yrk::RaDecImpl, vorel::yrk::XYImpl, vorel::yrk::PresetArgsImpl,
    vorel::yrk::PointingCorrectionImpl, vorel::yrk::SiteDataImpl, vorel::yrk::AltSvImpl,
    vorel::yrk::AltForwardCommandParamImpl, vorel::yrk::AzSvImpl, vorel::yrk::AzForwardCommandParamImpl,
    vorel::yrk::TrackSvImpl, vorel::yrk::TrackTargetImpl, vorel::yrk::M5PosSvImpl, vorel::yrk::M1crSvImpl,
    vorel::yrk::PowerSvImpl, vorel::yrk::FlSvImpl, vorel::yrk::AuxSvImpl, qelif::yrk::CommonSvParametersImpl>;
TYPED_TEST_SUITE(EveryEntity, EntityTypes);

TYPED_TEST(EveryEntity, NewEntityHasOnlyItsEmbeddedMessagesAndDoesNotParseBack) {
    TypeParam entity;
    // Types missing from freshBytes have no embedded messages and must encode to the empty string.
    const auto fresh = freshBytes.count(typeName<TypeParam>()) ? freshBytes.at(typeName<TypeParam>()) : "";
    EXPECT_EQ(hex(encode(entity)), hex(fresh));
    // The frame starts at 5 bytes, so the check shows that toByteArray resizes it to the encoding.
    zmq::message_t frame(5);
    ASSERT_TRUE(entity.toByteArray(frame));
    EXPECT_EQ(hex(frame.to_string()), hex(fresh));
    TypeParam other;
    // The encoding of a new entity lacks its fields, so parsing it must fail.
    EXPECT_FALSE(other.fromByteArray(fresh));
    EXPECT_EQ(hex(encode(dynamic_cast<TypeParam&>(*entity.cloneKey()))), hex(fresh)) << "cloneKey gives a new, empty entity";
}

// The same complete bytes must come back from the string and frame encodings, a clone, a copy, and
// a parse from a pointer and length.
TYPED_TEST(EveryEntity, EveryFieldSurvivesParseEncodeCloneAndCopy) {
    const std::string complete = completeBytes<TypeParam>();
    TypeParam entity;
    ASSERT_TRUE(entity.fromByteArray(complete));
    EXPECT_EQ(hex(encode(entity)), hex(complete));
    zmq::message_t frame;
    ASSERT_TRUE(entity.toByteArray(frame));
    EXPECT_EQ(hex(frame.to_string()), hex(complete));

    auto clone = entity.clone();
    auto& cloneEntity = dynamic_cast<TypeParam&>(*clone);
    EXPECT_EQ(hex(encode(cloneEntity)), hex(complete));

    TypeParam target;
    target.copy(entity);
    EXPECT_EQ(hex(encode(target)), hex(complete));

    TypeParam viaFrame;
    ASSERT_TRUE(viaFrame.fromByteArray(frame.data(), frame.size()));
    EXPECT_EQ(hex(encode(viaFrame)), hex(complete));

    // Clone and copy own their values: emptying the source changes neither.
    entity.copy(TypeParam());
    // entity was just reset to a new entity, so unchanged bytes here show that the clone and
    // target hold their own messages.
    EXPECT_EQ(hex(encode(cloneEntity)), hex(complete));
    EXPECT_EQ(hex(encode(target)), hex(complete));
}

// Unlike a new entity, its clone has every field present at its default value. The size must match
// completeSize, and the result must parse.
TYPED_TEST(EveryEntity, CloneAndCopyOfNewEntityHaveEveryFieldPresent) {
    TypeParam entity;
    auto clone = entity.clone();
    const std::string cloned = encode(dynamic_cast<TypeParam&>(*clone));
    EXPECT_EQ(cloned.size(), completeSize.at(typeName<TypeParam>()));
    TypeParam parsed;
    EXPECT_TRUE(parsed.fromByteArray(cloned));

    TypeParam target;
    ASSERT_TRUE(target.fromByteArray(completeBytes<TypeParam>()));
    // Copying from a new entity onto a fully filled one gives the same bytes as the clone: present
    // defaults, not absent fields.
    target.copy(entity);
    EXPECT_EQ(hex(encode(target)), hex(cloned)) << "copy from a new entity sets the defaults, all present";
}

// Data entities carry no key, so keyEquals is false even against the entity itself. Both base
// interfaces must reach the same object, and a plain entity must not be Traceable.
TYPED_TEST(EveryEntity, HasNoKeyAndIsReachedThroughBothInterfaces) {
    using Icd = IcdOf<TypeParam>;
    TypeParam entity;
    const Icd& asIcd = entity;
    const YrkDataEntity<Icd>& asYrk = entity;
    EXPECT_FALSE(entity.hasKey());
    EXPECT_FALSE(asIcd.keyEquals(entity));
    EXPECT_EQ(dynamic_cast<const TypeParam*>(&asIcd), &entity);
    EXPECT_EQ(dynamic_cast<const TypeParam*>(&asYrk), &entity);
    EXPECT_EQ(dynamic_cast<const vek::qam::ps::Traceable*>(&asIcd), nullptr);
    std::unique_ptr<Icd> owned = std::make_unique<TypeParam>();  // deleted through the ICD type
    EXPECT_NE(owned, nullptr);
}

// The expected bytes hold both values; encoding only alt gives 9 bytes.
TEST(ValueEntity, AltAzBytesBothWays) {
    const std::string expected = bytes({0x09, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F, 0x11, 0, 0, 0, 0, 0, 0, 0, 0xC0});
    vorel::yrk::AltAzImpl entity;
    entity.setAlt(1.5);
    const std::string altOnly = encode(entity);
    EXPECT_EQ(altOnly.size(), 9u);
    entity.setAz(-2.0);
    EXPECT_EQ(hex(encode(entity)), hex(expected));

    vorel::yrk::AltAzImpl parsed;
    ASSERT_TRUE(parsed.fromByteArray(expected));
    EXPECT_EQ(parsed.getAlt(), 1.5);
    EXPECT_EQ(parsed.getAz(), -2.0);
    // Input missing az is refused, as is input cut off inside the second value.
    EXPECT_FALSE(parsed.fromByteArray(altOnly));
    EXPECT_FALSE(parsed.fromByteArray(expected.substr(0, 12))) << "truncated input";
}

// setTag accepts only the enumeration's defined values and throws QamException for the casts tried
// here, leaving the stored tag unchanged.
TEST(ValueEntity, ForwardCommandParamTagIsCheckedAndStoredByNumber) {
    vorel::yrk::AltForwardCommandParamImpl alt;
    alt.setTag(vorel::ALD_LG_WC_MOVE_VELOCITY);
    EXPECT_EQ(alt.getTag(), vorel::ALD_LG_WC_MOVE_VELOCITY);
    EXPECT_EQ(hex(encode(alt)), "08 01");
    EXPECT_THROW(alt.setTag(static_cast<vorel::AltForwardCommandParamId>(2)), vek::qam::QamException);
    EXPECT_THROW(alt.setTag(static_cast<vorel::AltForwardCommandParamId>(-1)), vek::qam::QamException);
    EXPECT_EQ(hex(encode(alt)), "08 01") << "a refused value is not stored";

    vorel::yrk::AzForwardCommandParamImpl az;
    // Parsing stores the tag by its number, and getTag gives it back as the enumeration value.
    ASSERT_TRUE(az.fromByteArray(bytes({0x08, 0x00, 0x11, 0, 0, 0, 0, 0, 0, 0xE0, 0x3F})));
    EXPECT_EQ(az.getTag(), vorel::AZD_LG_WC_SET_POS);
    EXPECT_EQ(az.getValue(), 0.5);
    EXPECT_THROW(az.setTag(static_cast<vorel::AzForwardCommandParamId>(7)), vek::qam::QamException);
}

// A view wraps a pointer to a message inside a larger request. Reads and writes go straight to
// that message, and the view does not own it.
TEST(ValueEntity, ViewWorksOnTheRequestMessageInPlace) {
    generated::yrk::vorel::AltCmds_Call call;
    auto* param = call.mutable_setforwardcommandparam()->mutable_param();
    param->set_tag(generated::yrk::vorel::ALD_LG_WC_SET_POS);
    param->set_value(1.0);
    std::unique_ptr<vorel::AltForwardCommandParam> clone;
    {
        vorel::yrk::AltForwardCommandParamImpl view(param);
        EXPECT_EQ(view.getValue(), 1.0);
        view.setValue(2.5);
        EXPECT_EQ(param->value(), 2.5);
        clone = view.clone();
        EXPECT_EQ(&view.getMessage(), param);
    }
    EXPECT_EQ(call.setforwardcommandparam().param().value(), 2.5) << "destroying the view leaves the request";
    clone->setValue(7.0);
    EXPECT_EQ(param->value(), 2.5) << "the clone of a view owns its own message";

    vorel::yrk::AltForwardCommandParamImpl view(param);
    // The input carries only the value field. The parse fails, yet the viewed message is still
    // replaced: the tag becomes absent and the value is the parsed one.
    EXPECT_FALSE(view.fromByteArray(bytes({0x11, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F})));
    EXPECT_FALSE(param->has_tag()) << "a failed parse into a view still replaces the viewed message";
    EXPECT_EQ(param->value(), 1.0);
}

// A view must not be built on a null message pointer.
TEST(ValueEntity, NullMessageIsRefused) {
    EXPECT_THROW(vorel::yrk::XYImpl(static_cast<generated::yrk::vorel::XY*>(nullptr)),
                 vek::qam::DataEntityNullException);
}

// An application's own implementation of a data type.
class AppPresetArgs : public vorel::PresetArgs {
public:
    std::unique_ptr<vorel::PresetArgs> clone() const override { return nullptr; }
    bool keyEquals(const vorel::PresetArgs&) const override { return false; }
    std::unique_ptr<vorel::PresetArgs> cloneKey() const override { return nullptr; }
    bool hasKey() const override { return false; }
// For each field this generates a getter, a setter and a public value-initialised member with the
// field's name, so the test can set values directly.
#define APP_FIELD(Kind, FieldType, Accessor, field)                                                       \
    VOREL_GETTER_TYPE(Kind, FieldType) get##Accessor() const override { return field; }                  \
    void set##Accessor(VOREL_SETTER_TYPE(Kind, FieldType) value) override { field = value; }            \
    VOREL_GETTER_TYPE(Kind, FieldType) field{};
    VOREL_PRESETARGS_FIELDS(APP_FIELD)
#undef APP_FIELD
};

// copy reads every value through the source's virtual getters, so it works from any
// implementation, not only from Impl classes.
TEST(ValueEntity, CopyTakesEveryValueThroughTheGetters) {
    AppPresetArgs app;
    app.ra = 1;
    app.dec = 2;
    app.proper_motion_ra = 3;
    app.proper_motion_dec = 4;
    app.epoch = std::string("J2000\xff", 6);
    app.parallax = 6;
    app.radvel = 7;
    app.rshift = 8;
    app.velocity_offset_ra = 9;
    app.velocity_offset_dec = 10;
    app.wavelength = 11;
    vorel::yrk::PresetArgsImpl entity;
    entity.copy(app);
    EXPECT_EQ(entity.getEpoch(), app.epoch) << "bytes that are not UTF-8 pass unchanged";
    EXPECT_EQ(entity.getWavelength(), 11);
    std::string encoded = encode(entity);
    // 92 is PresetArgs' size with every field at its default. The 6-byte epoch adds its 6 bytes of
    // content, so the total is 98.
    EXPECT_EQ(encoded.size(), 92u + 6u);
    vorel::yrk::PresetArgsImpl parsed;
    ASSERT_TRUE(parsed.fromByteArray(encoded));
    EXPECT_EQ(parsed.getEpoch(), app.epoch);
    EXPECT_EQ(parsed.getRa(), 1);
    EXPECT_EQ(parsed.getVelocity_offset_dec(), 10);
}

// An application class that carries a trace context besides the entity.
class TracedXY : public vorel::yrk::XYImpl, public vek::qam::ps::Traceable {
public:
    std::string getTraceContext() const override { return context; }
    void setTraceContext(const std::string& c) override { context = c; }
    std::string context;
};

// The trace context passes only when both source and target are Traceable.
TEST(ValueEntity, CopyHandsOverTheTraceContextOnlyBetweenTraceables) {
    TracedXY source;
    source.context = "00-abc-01";
    source.setX(1.0);
    TracedXY target;
    target.copy(source);
    EXPECT_EQ(target.context, "00-abc-01");
    EXPECT_EQ(target.getX(), 1.0);

    vorel::yrk::XYImpl plain;
    plain.copy(source);
    TracedXY fromPlain;
    fromPlain.context = "kept";
    fromPlain.copy(plain);
    // A copy from a plain entity leaves the target's context alone instead of clearing it.
    EXPECT_EQ(fromPlain.context, "kept");
    auto clone = source.clone();
    // clone gives the plain Impl type, so the trace context and Traceable do not carry over.
    EXPECT_EQ(dynamic_cast<vek::qam::ps::Traceable*>(clone.get()), nullptr);
}

}  // namespace
