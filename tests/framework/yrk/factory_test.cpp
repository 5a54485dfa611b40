// The YRK core as ZocFactory and applications reach it.
#include <gtest/gtest.h>

#include "YrkTestSupport.h"
#include "qam/QamException.h"
#include "qam/YrkQam.h"
#include "qam/ZocFactory.h"
#include "qam/rr/YrkServer.h"
#include "qam/util/PluginLoader.h"

using namespace vek::qam;

// The cast shows that ZocFactory hands back the YRK core itself. A second URI with another host,
// port and path gets the same pointer, so there is one core per scheme, not one per address. The
// probe plug-in answers each getClient and getSubscriber with a heap string that spells out what
// the core passed it. The QoS count is 0 for the empty list and 2 for the two null entries.
TEST(YrkFactory, ZocFactoryGivesOneYrkCoreThatCallsPluginFactories) {
    ZocFactory factory;
    auto qam = factory.getQam("yrk://127.0.0.1:1/x");
    auto yrk = std::dynamic_pointer_cast<YrkQam>(qam);
    ASSERT_TRUE(yrk);
    EXPECT_EQ(factory.getQam("yrk://other:2/y"), qam);

    // The core's pointer is printed as a decimal integer, the way describe in the probe prints the
    // shared_ptr<YrkQam> it was handed. A match shows the core passed itself.
    const std::string address = std::to_string(reinterpret_cast<std::uintptr_t>(yrk.get()));
    // The probe allocated the string with new, so unique_ptr takes ownership here.
    std::unique_ptr<std::string> client(static_cast<std::string*>(
        qam->getClient("yrkprobe", "Probe", "yrk://127.0.0.1:1/c", {}, {{"k", "v"}})));
    EXPECT_EQ(*client, "client yrk://127.0.0.1:1/c|0|v|" + address);
    std::unique_ptr<std::string> subscriber(static_cast<std::string*>(qam->getSubscriber(
        "yrkprobe", "Probe", "yrk://127.0.0.1:1/s", {nullptr, nullptr}, {})));
    EXPECT_EQ(*subscriber, "subscriber yrk://127.0.0.1:1/s|2||" + address);
}

// getServer returns one server per authority. Registering by plug-in name and type goes through
// the probe's registerService function, which records the Qam reference it received.
TEST(YrkFactory, ServerRegistersThroughThePluginWithItsQamReference) {
    auto qam = YrkQam::create();
    const Uri uri("yrk://" + yrktest::authority(yrktest::freePort()) + "/svc");
    auto server = qam->getServer(uri);
    EXPECT_EQ(qam->getServer(uri), server) << "one server per authority";
    server->registerService("yrkprobe", "Probe", "/svc", nullptr);

    // The library is already loaded by the registration above. findSymbol returns an untyped
    // address, cast here to the accessor's exact signature.
    auto lastQamRef = reinterpret_cast<std::shared_ptr<Qam>* (*)()>(
        util::PluginLoader::instance().findSymbol("libqam-yrk-yrkprobe.so", "yrkprobe_lastQamRef"));
    std::shared_ptr<Qam>* reference = lastQamRef();
    ASSERT_NE(reference, nullptr);
    // The reference the core passed the plug-in is to the very core that made the server.
    EXPECT_EQ(reference->get(), qam.get());
    std::shared_ptr<rr::YrkRrEntity> none;
    // A null entity is refused, and so is a type the plug-in exports no registerService function
    // for.
    EXPECT_THROW(server->registerService("/svc", none), QamException);
    EXPECT_THROW(server->registerService("yrkprobe", "Missing", "/other", nullptr), QamException);
    server->close();
}
