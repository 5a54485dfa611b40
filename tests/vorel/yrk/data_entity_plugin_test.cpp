// The plug-in as the qam core sees it: loaded by name, its DataEntity factory
// functions found by their unmangled names and called without argument.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "qam/Qam.h"
#include "qam/ps/YrkDataEntity.h"
#include "qam/util/PluginLoader.h"
#include "vorel/VorelTypeTraits.h"

namespace {

// The symbol is built from the traits' libraryName and name, so a trait value that differs from
// the exported unmangled name makes findSymbol return null.
template <class T>
std::string factoryName() {
    return std::string("generated_yrk_DataEntity_") + vek::qam::QamTypeTraits<T, true>::libraryName + "_" +
           vek::qam::QamTypeTraits<T, true>::name;
}

template <class T>
class PluginDataEntity : public ::testing::Test {};

using DataTypes = ::testing::Types<vorel::AltAz, vorel::RaDec, vorel::XY, vorel::PresetArgs, vorel::PointingCorrection,
                                   vorel::SiteData, vorel::AltSv, vorel::AltForwardCommandParam, vorel::AzSv,
                                   vorel::AzForwardCommandParam, vorel::TrackSv, vorel::TrackTarget, vorel::M5PosSv,
                                   vorel::M1crSv, vorel::PowerSv, vorel::FlSv, vorel::AuxSv>;
// Every listed type runs the factory test, so a type missing from this list has an unchecked
// factory.
TYPED_TEST_SUITE(PluginDataEntity, DataTypes);

TYPED_TEST(PluginDataEntity, FactoryReturnsAFreshEntityOfTheType) {
    auto& loader = vek::qam::util::PluginLoader::instance();
    void* symbol = loader.findSymbol("libqam-yrk-vorel.so", factoryName<TypeParam>());
    ASSERT_NE(symbol, nullptr);
    // The factory takes no argument and hands back a raw pointer that the caller owns, which is
    // why the results go straight into unique_ptr.
    auto factory = reinterpret_cast<TypeParam* (*)()>(symbol);

    std::unique_ptr<TypeParam> a(factory());
    std::unique_ptr<TypeParam> b(factory());
    ASSERT_NE(a, nullptr);
    // Two calls must give two separate objects, not a shared instance.
    EXPECT_NE(a, b);
    auto* yrk = dynamic_cast<vek::qam::ps::YrkDataEntity<TypeParam>*>(a.get());
    ASSERT_NE(yrk, nullptr) << "a YRK data entity";
    std::string out;
    ASSERT_TRUE(yrk->toByteArray(out));
    // A new entity encodes only its empty embedded messages, or nothing at all. Its fields are
    // absent, so parsing that encoding back fails.
    EXPECT_LE(out.size(), 4u) << "nothing but empty embedded messages";
    EXPECT_FALSE(yrk->fromByteArray(out));
    EXPECT_FALSE(a->hasKey());
}

TEST(PluginDataEntity, CoreCreatesIndependentEntities) {
    // The core finds the plug-in from the "yrk" name and returns untyped pointers that the caller
    // casts to the type and owns.
    vek::qam::Qam qam("yrk");
    using Traits = vek::qam::QamTypeTraits<vorel::AltAz, true>;
    std::unique_ptr<vorel::AltAz> a(static_cast<vorel::AltAz*>(qam.createDataEntity(Traits::libraryName, Traits::name)));
    std::unique_ptr<vorel::AltAz> b(static_cast<vorel::AltAz*>(qam.createDataEntity(Traits::libraryName, Traits::name)));
    EXPECT_EQ(a->getAlt(), 0.0);
    a->setAlt(1.5);
    // The write to a must not show in b, so each call gives its own storage.
    EXPECT_EQ(b->getAlt(), 0.0);

    using SvTraits = vek::qam::QamTypeTraits<vorel::AltSv, true>;
    std::unique_ptr<vorel::AltSv> sv(
        static_cast<vorel::AltSv*>(qam.createDataEntity(SvTraits::libraryName, SvTraits::name)));
    // A status entity has its common sub-entity from creation, so getCommon is never null here.
    ASSERT_NE(sv->getCommon(), nullptr);
    sv->getCommon()->setDisplay_value("d");
    EXPECT_EQ(sv->getCommon()->getDisplay_value(), "d");
}

}  // namespace
