// The Publisher entries of the plug-in, loaded by the qam core by name, and
// the wire seen from plain Fast DDS: a reader with the test's own type
// supports (written from the wire layout, sharing no code with the plug-in)
// decodes what each entry's publisher writes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "RawDds.h"
#include "tamric/MeasurementCatalog.h"
#include "qam/QamException.h"
#include "qam/ZocFactory.h"
#include "qam/ps/Publisher.h"
#include "qam/util/PluginLoader.h"
#include "qam/testing/DdsDomain.h"
#include "tamric/TamricTypeTraits.h"

namespace {

using namespace std::chrono_literals;

// Sets the acknowledgment-wait time-out to 0 ms for every publisher made in this file.
const vek::qam::Qam::Properties noAckWait{{"dds.wait_for_ack.timeout_ms", "0"}};

// The static local reserves the domain id once, on first call, so every test here shares one
// domain.
int domain() {
    static const int id = vek::qam::testing::reserveDdsDomainId();
    return id;
}

std::string uri(const std::string& topic) { return "dds://" + std::to_string(domain()) + "/" + topic; }

// Each entry symbol is "generated_dds_" + kind + "_tamric_" + type, e.g.
// "generated_dds_Publisher_tamric_AltMeasurements"; findSymbol must not throw for any of them.
TEST(PluginEntries, AllTwentyEightEntryNamesAreExported) {
    // The qam core's own loader: the plug-in stays loaded for the later tests.
    auto& loader = vek::qam::util::PluginLoader::instance();
// Turns each TAMRIC_MEASUREMENTS entry into its type name as a string and a comma, ignoring
// Fields; undefined after the loop.
#define TYPE_NAME(Type, Fields) #Type,
    for (const std::string type : {TAMRIC_MEASUREMENTS(TYPE_NAME)}) {
        for (const std::string kind : {"DataEntity", "Publisher", "Subscriber", "MrvSubscriber"}) {
            EXPECT_NO_THROW(loader.findSymbol("libqam-dds-tamric.so", "generated_dds_" + kind + "_tamric_" + type))
                << kind << " " << type;
        }
    }
#undef TYPE_NAME
}

// Publishes (with source time 42.25 s) until the reader takes a sample: the
// writer matches the reader in its own time, and a sample written before that
// would not reach a volatile reader.
template <class T, class Sample, class Check>
void publishUntilReceived(vek::qam::ps::Publisher<T>& publisher, T& value, raw_dds::Reader<Sample>& reader,
                          Check check) {
    // Waits first for the publisher to match, so the attempts below are not spent before
    // discovery.
    ASSERT_TRUE(reader.waitForWriters(1));
    // Up to 100 attempts of up to 100 ms each bound the wait to about 10 s.
    for (int attempt = 0; attempt < 100; ++attempt) {
        publisher.publish(42.25, value, 0ms);
        const auto taken = reader.take(1, 100ms);
        if (!taken.empty()) {
            check(taken.front().first);
            // A source time of 42.25 s reaches the wire as 42 seconds and 250000000 nanoseconds.
            EXPECT_EQ(taken.front().second.source_timestamp.seconds(), 42);
            EXPECT_EQ(taken.front().second.source_timestamp.nanosec(), 250000000u);
            return;
        }
    }
    // Reached only when every attempt took nothing.
    FAIL() << "nothing received";
}

TEST(PluginPublishers, AxisMeasurementsReachAPlainFastDdsReader) {
    vek::qam::ZocFactory factory;
    {
        // A plain reader on topic "alt" using the test's Alt type support with its default type
        // name.
        raw_dds::Reader<raw_dds::Alt> reader(domain(), "alt", new raw_dds::AltTypeSupport());
        auto publisher = factory.getPublisher<tamric::AltMeasurements>(uri("alt"), {}, noAckWait);
        auto value = publisher->createDataEntity();
        // 4000000000 is above the int32 maximum, so it checks that the status field keeps its
        // unsigned value; -7 checks a signed field.
        value->setHQT_Interface_altAxis_status_status(4000000000u);
        value->setHQT_Interface_altAxis_status_error_code(-7);
        value->setHQT_Interface_altAxis_fast_status_pos_actual(1.25);
        value->setHQT_Interface_altAxis_fast_status_pos_ideal(-2.5);
        value->setHQT_Interface_altAxis_fast_status_vel_actual(0.1f);
        value->setHQT_Interface_altAxis_fast_status_vel_ref(-0.2f);
        value->setHQT_Interface_altAxis_commands_go_to_pos(45.0);
        value->setHQT_Interface_altAxis_fast_commands_command_byte_0(200);
        publishUntilReceived(*publisher, *value, reader, [](const raw_dds::Alt& a) {
            EXPECT_EQ(a.status, 4000000000u);
            EXPECT_EQ(a.errorCode, -7);
            EXPECT_EQ(a.posActual, 1.25);
            EXPECT_EQ(a.posIdeal, -2.5);
            EXPECT_EQ(a.velActual, 0.1f);
            EXPECT_EQ(a.velRef, -0.2f);
            EXPECT_EQ(a.goToPos, 45.0);
            EXPECT_EQ(a.commandByte, 200);
        });
    }
    {
        // AzMeasurements is read through the Alt layout under the Az type name, so both types must
        // share that wire layout.
        raw_dds::Reader<raw_dds::Alt> reader(domain(), "az",
                                             new raw_dds::AltTypeSupport("generated::dds_::tamric::AzMeasurements"));
        auto publisher = factory.getPublisher<tamric::AzMeasurements>(uri("az"), {}, noAckWait);
        auto value = publisher->createDataEntity();
        value->setHQT_Interface_azAxis_fast_commands_command_byte_0(9);
        value->setHQT_Interface_azAxis_commands_go_to_pos(-1.0);
        publishUntilReceived(*publisher, *value, reader, [](const raw_dds::Alt& a) {
            EXPECT_EQ(a.commandByte, 9);
            EXPECT_EQ(a.goToPos, -1.0);
        });
    }
}

// Works for any single-double measurement through a pointer to its setter; the topic and the
// registered type name both come from typeName.
template <class T>
void expectSingleValueReachesReader(const std::string& typeName, void (T::*set)(double)) {
    vek::qam::ZocFactory factory;
    raw_dds::Reader<raw_dds::Single> reader(domain(), typeName, new raw_dds::SingleTypeSupport(
                                                                    "generated::dds_::tamric::" + typeName));
    auto publisher = factory.getPublisher<T>(uri(typeName), {}, noAckWait);
    auto value = publisher->createDataEntity();
    ((*value).*set)(-12.5);
    publishUntilReceived(*publisher, *value, reader, [&](const raw_dds::Single& s) { EXPECT_EQ(s.value, -12.5) << typeName; });
}

// Five measurement types, each checked with its own setter.
TEST(PluginPublishers, SingleValueMeasurementsReachAPlainFastDdsReader) {
    expectSingleValueReachesReader<tamric::M5PosMeasurements>("M5PosMeasurements",
                                                              &tamric::M5PosMeasurements::setPosition);
    expectSingleValueReachesReader<tamric::PowerMeasurements>("PowerMeasurements", &tamric::PowerMeasurements::setPower);
    expectSingleValueReachesReader<tamric::M1CrMeasurements>("M1CrMeasurements",
                                                             &tamric::M1CrMeasurements::setPosition);
    expectSingleValueReachesReader<tamric::FlMeasurements>("FlMeasurements", &tamric::FlMeasurements::setPressure);
    expectSingleValueReachesReader<tamric::AuxMeasurements>("AuxMeasurements", &tamric::AuxMeasurements::setSensor);
}

TEST(PluginPublishers, EntryFailuresReachTheCallerAndCloseIsFinal) {
    vek::qam::ZocFactory factory;
    // A URI with no topic part makes the entry throw a QamException to the caller.
    EXPECT_THROW(factory.getPublisher<tamric::AltMeasurements>("dds://" + std::to_string(domain()), {}, noAckWait),
                 vek::qam::QamException);
    auto publisher = factory.getPublisher<tamric::AltMeasurements>(uri("final"), {}, noAckWait);
    auto value = publisher->createDataEntity();
    // A negative time-out throws a QamException even on an open publisher.
    EXPECT_THROW(publisher->publish(*value, -1ms), vek::qam::QamException);
    publisher->close();
    // The second close must not throw; an exception here would end the test.
    publisher->close();
    // After close, both publish and createInstancePublisher throw IllegalStateException.
    EXPECT_THROW(publisher->publish(*value, 0ms), vek::qam::IllegalStateException);
    EXPECT_THROW(publisher->createInstancePublisher(*value), vek::qam::IllegalStateException);
    // The publisher's getQam returns the same value as the factory's getQam for that URI, even
    // after close.
    EXPECT_EQ(publisher->getQam(), factory.getQam(uri("final")));
}

}  // namespace
