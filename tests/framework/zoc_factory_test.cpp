/*
 * Registers TestQam as the "dds" core once per suite, then checks ZocFactory against it. Factories
 * share one core per middleware. A publisher comes from the zoctest plug-in function found by
 * kind, plug-in and type name, and receives the merged properties. Unknown schemes, missing
 * plug-ins or symbols and the client request raise QamException. A last test maps URI schemes to
 * middleware names.
 */
#include <gtest/gtest.h>

#include "qam/QamException.h"
#include "qam/ZocFactory.h"
#include "zoc_test_plugin.h"

namespace {

using vek::qam::Qam;

// A middleware core for the test: it hands the plug-in's function the URI
// text, the QoS list and the properties.
class TestQam : public Qam {
public:
    // These core defaults, a=1 and b=2, are what mergedProperties combines with the caller's
    // properties.
    TestQam() : Qam("dds", {{"a", "1"}, {"b", "2"}}) {}

protected:
    // The untyped symbol is cast to the PublisherFn the shared header declares. The plug-in's
    // function must have exactly that signature.
    void* callPubSubFactory(void* fn, const std::string& uri, const PsQosList& qos,
                            const Properties& properties) override {
        return reinterpret_cast<zoctest::PublisherFn>(fn)(uri, qos, properties);
    }
};

class ZocFactoryTest : public ::testing::Test {
protected:
    // Registered once for the suite, before any factory asks for dds.
    static void SetUpTestSuite() {
        vek::qam::ZocFactory::registerMiddleware("dds", [] { return std::make_shared<TestQam>(); });
    }
    vek::qam::ZocFactory factory;
};

TEST_F(ZocFactoryTest, CachesOneCorePerMiddleware) {
    auto a = factory.getQam("dds://x/y");
    // A fresh ZocFactory returns the same core, so the cache is not held per factory instance.
    auto b = vek::qam::ZocFactory().getQam("dds://other/z");
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->getMiddleware(), "dds");
}

TEST_F(ZocFactoryTest, LoadsPluginByUriAndCallsFactoryFoundByName) {
    const std::string uri = "dds://host/topic";
    auto qam = factory.getQam(uri);
    // The caller's b=3 overrides the core's b=2, c=4 is added and a=1 is kept. The plug-in
    // therefore prints "a=1 b=3 c=4".
    auto properties = vek::qam::ZocFactory::mergedProperties(*qam, {{"b", "3"}, {"c", "4"}});
    std::unique_ptr<zoctest::Thing> thing(static_cast<zoctest::Thing*>(
        qam->getPublisher("zoctest", "Thing", uri, {nullptr}, properties)));
    ASSERT_TRUE(thing);
    EXPECT_EQ(thing->describe(), "dds://host/topic qos=1 a=1 b=3 c=4");
}

TEST_F(ZocFactoryTest, CreatesDataEntityThroughPlugin) {
    // The type traits declared for Thing ("zoctest", "Thing") select the plug-in's DataEntity
    // function, which returns "empty".
    auto entity = factory.createDataEntity<zoctest::Thing>("dds://host/topic");
    ASSERT_TRUE(entity);
    EXPECT_EQ(entity->describe(), "empty");
}

TEST_F(ZocFactoryTest, ErrorsAreQamExceptions) {
    EXPECT_THROW(factory.getQam("http://host/x"), vek::qam::QamException);
    EXPECT_THROW(factory.getQam("no-scheme"), vek::qam::QamException);
    auto qam = factory.getQam("dds://host/x");
    // "Missing" has no symbol in the plug-in, and "nolibrary" has no plug-in at all.
    EXPECT_THROW(qam->findFactory("Publisher", "zoctest", "Missing"), vek::qam::QamException);
    EXPECT_THROW(qam->findFactory("Publisher", "nolibrary", "Thing"), vek::qam::QamException);
    EXPECT_THROW(qam->getClient("zoctest", "Thing", "dds://h/x", {}, {}), vek::qam::QamException);
}

TEST(ZocFactoryMiddleware, SchemesMapToMiddlewares) {
    // opc.tcp maps to "opcua", so the middleware name is not always the scheme.
    EXPECT_EQ(vek::qam::ZocFactory::middlewareOfUri("yrk://127.0.0.1:5000/x"), "yrk");
    EXPECT_EQ(vek::qam::ZocFactory::middlewareOfUri("dds:/topic"), "dds");
    EXPECT_EQ(vek::qam::ZocFactory::middlewareOfUri("opc.tcp://plc:4840/x"), "opcua");
}

}  // namespace
