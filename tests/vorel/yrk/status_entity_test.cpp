// Status entities and their sub-entities: views on the embedded messages.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "entity_test_support.h"
#include "vorel/yrk/VorelYrkImpl.h"

namespace {

using namespace entity_test;

// Sets all three common values at once, so that a status entity's common part is complete.
void setCommon(qelif::CommonSvParameters& common, double timestamp, bool quality, const std::string& text) {
    common.setTimestamp(timestamp);
    common.setQuality(quality);
    common.setDisplay_value(text);
}

// A status entity with only its own value set encodes its common part as an empty embedded
// message. Parsing that is refused until the common values are set.
TEST(StatusEntity, PositionAloneDoesNotParseUntilCommonIsComplete) {
    vorel::yrk::M5PosSvImpl entity;
    entity.setPosition(1.0);
    std::string out;
    ASSERT_TRUE(entity.toByteArray(out));
    EXPECT_EQ(hex(out), "0A 00 11 00 00 00 00 00 00 F0 3F");
    vorel::yrk::M5PosSvImpl parsed;
    EXPECT_FALSE(parsed.fromByteArray(out));

    setCommon(*entity.getCommon(), 5.0, true, "ok");
    ASSERT_TRUE(entity.toByteArray(out));
    ASSERT_TRUE(parsed.fromByteArray(out));
    EXPECT_EQ(parsed.getPosition(), 1.0);
    EXPECT_EQ(parsed.getCommon()->getTimestamp(), 5.0);
    EXPECT_TRUE(parsed.getCommon()->getQuality());
    EXPECT_EQ(parsed.getCommon()->getDisplay_value(), "ok");
}

// getCommon returns the same view object on each call. The view keeps reflecting the entity
// through a parse, a copy and a failed parse.
TEST(StatusEntity, CommonViewIsOneObjectThatStaysAcrossParseAndCopy) {
    vorel::yrk::AltSvImpl entity;
    const auto view = entity.getCommon();
    EXPECT_EQ(entity.getCommon(), view);
    view->setTimestamp(5.0);
    std::string out;
    entity.toByteArray(out);
    EXPECT_EQ(hex(out.substr(0, 4)), "0A 09 09 00") << "a write through the view changes the entity";

    vorel::yrk::AltSvImpl source;
    setCommon(*source.getCommon(), 7.0, true, "seven");
    source.setState("TRACKING");
    const auto complete = source.clone();
    std::string bytes;
    ASSERT_TRUE(dynamic_cast<vorel::yrk::AltSvImpl&>(*complete).toByteArray(bytes));
    ASSERT_TRUE(entity.fromByteArray(bytes));
    EXPECT_EQ(entity.getCommon(), view);
    EXPECT_EQ(view->getTimestamp(), 7.0) << "a view taken before the parse shows the parsed values";
    EXPECT_EQ(view->getDisplay_value(), "seven");

    entity.copy(vorel::yrk::AltSvImpl());
    EXPECT_EQ(entity.getCommon(), view);
    EXPECT_EQ(view->getDisplay_value(), "");

    setCommon(*view, 1.0, true, "x");
    // After a failed parse, the common values the view shows are the defaults, not the ones set
    // just before.
    EXPECT_FALSE(entity.fromByteArray(bytes.substr(bytes.size() - 9)));  // input without field 1
    EXPECT_EQ(entity.getCommon(), view);
    EXPECT_EQ(view->getTimestamp(), 0.0);
    EXPECT_FALSE(view->getQuality());
    EXPECT_EQ(view->getDisplay_value(), "");
}

// setCommon copies the values into the entity's own view and keeps no link to the argument, so
// later changes to b do not show in a.
TEST(StatusEntity, SetCommonCopiesValuesAndKeepsItsOwnView) {
    vorel::yrk::FlSvImpl a;
    vorel::yrk::FlSvImpl b;
    const auto aView = a.getCommon();
    setCommon(*b.getCommon(), 3.0, true, "b");
    a.setCommon(b.getCommon());
    EXPECT_EQ(a.getCommon(), aView);
    EXPECT_EQ(aView->getDisplay_value(), "b");
    b.getCommon()->setDisplay_value("changed");
    EXPECT_EQ(aView->getDisplay_value(), "b");

    a.setCommon(a.getCommon());
    EXPECT_EQ(aView->getTimestamp(), 3.0) << "setting its own view rewrites the same values";
    // A null argument throws, and the values already held stay as they were.
    EXPECT_THROW(a.setCommon(nullptr), vek::qam::DataEntityNullException);
    EXPECT_EQ(aView->getTimestamp(), 3.0);
}

// The failed parse leaves the entity without a complete common part. setCommon fills it in, so the
// next encoding parses again.
TEST(StatusEntity, SetCommonAfterFailedParseMakesTheEntityCompleteAgain) {
    vorel::yrk::PowerSvImpl entity;
    entity.setPower(2.0);
    EXPECT_FALSE(entity.fromByteArray(bytes({0x11, 0, 0, 0, 0, 0, 0, 0, 0x40})));
    vorel::yrk::PowerSvImpl other;
    setCommon(*other.getCommon(), 1.0, false, "");
    entity.setCommon(other.getCommon());
    std::string out;
    entity.toByteArray(out);
    vorel::yrk::PowerSvImpl parsed;
    EXPECT_TRUE(parsed.fromByteArray(out));
    EXPECT_EQ(parsed.getPower(), 2.0);
}

// The clone has its own message and its own views, so writes through the clone's sub-entities
// leave the source unchanged.
TEST(StatusEntity, CloneHasItsOwnViewsAndMessage) {
    vorel::yrk::TrackTargetImpl source;
    setCommon(*source.getCommon(), 1.0, true, "src");
    source.getCorrection()->setPos_y(8.0);
    const auto clone = source.clone();
    EXPECT_NE(clone->getCommon(), source.getCommon());
    EXPECT_NE(clone->getCorrection(), source.getCorrection());
    clone->getCommon()->setDisplay_value("clone");
    clone->getCorrection()->setPos_y(9.0);
    EXPECT_EQ(source.getCommon()->getDisplay_value(), "src");
    EXPECT_EQ(source.getCorrection()->getPos_y(), 8.0);
    EXPECT_EQ(clone->getCorrection()->getPos_y(), 9.0);
}

// setCorrection copies all eight values into the existing correction view, so the view pointer
// stays the same.
TEST(StatusEntity, SetCorrectionCopiesTheEightValues) {
    vorel::yrk::TrackTargetImpl target;
    const auto view = target.getCorrection();
    vorel::yrk::PointingCorrectionImpl correction;
    correction.setPoff_ra(1);
    correction.setPoff_dec(2);
    correction.setPom_dalt(3);
    correction.setPom_daz(4);
    correction.setObs_alt(5);
    correction.setObs_az(6);
    correction.setPos_x(7);
    correction.setPos_y(8);
    target.setCorrection(std::shared_ptr<vorel::PointingCorrection>(correction.clone()));
    EXPECT_EQ(target.getCorrection(), view);
    std::string expected;
    correction.toByteArray(expected);
    std::string viewed;
    ASSERT_TRUE(dynamic_cast<vorel::yrk::PointingCorrectionImpl&>(*view).toByteArray(viewed));
    EXPECT_EQ(hex(viewed), hex(expected));
    EXPECT_THROW(target.setCorrection(nullptr), vek::qam::DataEntityNullException);
}

// A view on the embedded common message encodes and parses that message alone.
TEST(CommonView, ConvertsTheEmbeddedMessageAloneAndClonesToAnOwningEntity) {
    vorel::yrk::AuxSvImpl entity;
    entity.setValue("v");
    auto& view = dynamic_cast<qelif::yrk::CommonSvParametersImpl&>(*entity.getCommon());
    setCommon(view, 2.0, true, "d");
    std::string common;
    ASSERT_TRUE(view.toByteArray(common));
    // 13 bytes with an empty display_value, plus 1 for "d", gives 14.
    EXPECT_EQ(common.size(), 14u);

    // A clone of a view owns its message, so changing it leaves the viewed entity unchanged.
    auto owned = view.clone();
    owned->setDisplay_value("other");
    EXPECT_EQ(view.getDisplay_value(), "d");

    std::string changed;
    dynamic_cast<qelif::yrk::CommonSvParametersImpl&>(*owned).toByteArray(changed);
    // Parsing into the view replaces the embedded message inside the status entity.
    ASSERT_TRUE(view.fromByteArray(changed));
    EXPECT_EQ(entity.getCommon()->getDisplay_value(), "other") << "parsing into the view changes the status entity";
}

// The shared views keep their messages alive after the status entity is destroyed, so they stay
// readable, writable and clonable.
TEST(CommonView, OutlivesItsStatusEntity) {
    std::shared_ptr<qelif::CommonSvParameters> common;
    std::shared_ptr<vorel::PointingCorrection> correction;
    {
        auto entity = std::make_unique<vorel::yrk::TrackTargetImpl>();
        setCommon(*entity->getCommon(), 4.0, true, "kept");
        entity->getCorrection()->setObs_az(6.0);
        common = entity->getCommon();
        correction = entity->getCorrection();
    }
    EXPECT_EQ(common->getDisplay_value(), "kept");
    EXPECT_EQ(correction->getObs_az(), 6.0);
    common->setTimestamp(1.0);
    EXPECT_EQ(common->clone()->getTimestamp(), 1.0);
}

}  // namespace
