// The plug-in as the qam core loads it: the 28 factory functions by name, and
// a publisher and subscribers made through ZocFactory talking to a server.
#include <chrono>

#include <gtest/gtest.h>

#include "qam/QamException.h"
#include "qam/ZocFactory.h"
#include "qam/ps/MrvSubscriber.h"
#include "qam/ps/Publisher.h"
#include "qam/ps/Subscriber.h"
#include "qam/testing/FreePort.h"
#include "qam/testing/OpcUaTestServer.h"
#include "qam/util/PluginLoader.h"
#include "tamric/TamricTypeTraits.h"

using namespace std::chrono_literals;

namespace {

TEST(OpcUaPlugin, ExportsAllFactoryFunctions) {
    std::vector<std::string> missing;
    int found = 0;
// For each type TAMRIC_MEASUREMENTS passes to this macro, four symbols are looked up, e.g.
// generated_opcua_Publisher_tamric_PowerMeasurements. A symbol that findSymbol cannot find throws
// a QamException and is recorded by name.
#define OPCUA_PLUGIN_CHECK(Type, Fields)                                                                        \
    for (const char* kind : {"DataEntity", "Publisher", "Subscriber", "MrvSubscriber"}) {                       \
        const std::string symbol = std::string("generated_opcua_") + kind + "_tamric_" #Type;                    \
        try {                                                                                                   \
            vek::qam::util::PluginLoader::instance().findSymbol("libqam-opcua-tamric.so", symbol);              \
            ++found;                                                                                            \
        } catch (const vek::qam::QamException&) {                                                               \
            missing.push_back(symbol);                                                                          \
        }                                                                                                       \
    }
    TAMRIC_MEASUREMENTS(OPCUA_PLUGIN_CHECK)
#undef OPCUA_PLUGIN_CHECK
    EXPECT_EQ(found, 28);
    // The streamed message is only evaluated when the expectation fails, so front() is reached
    // only when missing holds at least one name.
    EXPECT_TRUE(missing.empty()) << missing.front();
}

TEST(OpcUaPlugin, EndToEndThroughTheQamCore) {
    vek::qam::testing::OpcUaTestServer server(vek::qam::testing::freePort());
    const std::string uri = server.typeUri("PowerMeasurements");
    vek::qam::ZocFactory factory;
    // Through ZocFactory the uri alone selects the OPC UA plug-in. This subscriber monitors with a
    // 20 ms period, while the mrv one polls every 20 ms.
    auto subscriber = factory.getSubscriber<tamric::PowerMeasurements>(uri, {}, {{"opc.ps.pollingPeriodMs", "20"}});
    auto mrv = factory.getMrvSubscriber<tamric::PowerMeasurements>(
        uri, {}, {{"opc.ps.usePollSubscriber", "1"}, {"opc.ps.pollingPeriodMs", "20"}});
    auto publisher = factory.getPublisher<tamric::PowerMeasurements>(uri, {}, {});
    auto sample = factory.createDataEntity<tamric::PowerMeasurements>(uri);
    // A freshly made entity starts with power 0.
    EXPECT_EQ(sample->getPower(), 0.0);
    sample->setPower(12.5);
    // Pollers take only values newer than those they saw: stamp it now.
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Stamped one second ahead of now, so the pollers see it as newer than any value they have
    // already read.
    publisher->publish(now + 1, *sample, 5000ms);
    bool received = false;
    // First, up to 50 reads that do not wait; if none brings 12.5, event reads follow, each
    // waiting up to 100 ms, for at most 10 s.
    for (int i = 0; i < 50 && !received; ++i)
        for (const auto& s : subscriber->read(0))
            received = received || s->getPower() == 12.5;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!received && std::chrono::steady_clock::now() < end) {
        std::vector<std::shared_ptr<vek::qam::ps::DataEvent<tamric::PowerMeasurements>>> events;
        subscriber->readDataEvents({}, events, 10, 100ms);
        for (const auto& e : events)
            received = received || (e->hasValidData() && e->getData()->getPower() == 12.5);
    }
    EXPECT_TRUE(received);
    bool stored = false;
    // Up to 100 reads of at most 50 ms each, so the polling mrv subscriber has about 5 s to store
    // the published value.
    for (int i = 0; i < 100 && !stored; ++i) {
        auto values = mrv->readMostRecent(50ms);
        stored = values.size() == 1 && values[0]->getPower() == 12.5;
    }
    EXPECT_TRUE(stored);
    // Each entity is closed explicitly before the server goes out of scope.
    publisher->close();
    subscriber->close();
    mrv->close();
}

}  // namespace
