// A plain Fast DDS program that knows AltMeasurements only from its wire
// format (the test's own XCDR2 type support, RawDds.h) publishes to the
// plug-in's subscriber: the plug-in reads what any conforming DDS writer
// sends, not only what its own type support writes, whether its reader was
// built in code or from a QoS profile.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "RawDds.h"
#include "SubscriberTestSupport.h"
#include "qam/testing/LogCapture.h"

namespace {

using namespace tamric_dds_sub_test;

// Readers made from a QoS profile too: one that names no data representation,
// as no profile in an XML file can.
class Interop : public DdsTest {
protected:
    ProfileFile profiles{"interop", R"(    <topic profile_name="interop::topic"/>
    <data_reader profile_name="interop::subscriber"/>
    <data_reader profile_name="interop::datareader"/>
)"};
};

TEST_F(Interop, APlainXcdr2WriterReachesThePluginSubscriber) {
    const std::vector<std::pair<const char*, vek::qam::Qam::Properties>> readers{
        {"built in code", {}},
        {"from a profile", profiles.properties()},
    };
    for (const auto& [name, properties] : readers) {
        SCOPED_TRACE(name);
        vek::qam::testing::LogCapture logs;
        auto sub = subscriber<AltMeasurementsKind>({}, properties);
        EXPECT_EQ(logs.find("zoc.qam.dds.subscriber", "Subscriber for " + uri().string() + " created").size(), 1u);
        raw_dds::Writer out(domain(), topicName(), new raw_dds::AltTypeSupport());
        raw_dds::Alt value;
        value.status = 0xfffffffeu;
        value.errorCode = std::numeric_limits<int32_t>::min() + 1;
        value.posActual = -1.0e300;
        value.posIdeal = 0.1;
        value.velActual = 0.1f;
        value.velRef = -3.5f;
        value.goToPos = 1e-300;
        value.commandByte = 255;
        // A reader that accepted XCDR1 only would never match this writer.
        ASSERT_TRUE(out.waitForReaders(1));
        std::vector<std::shared_ptr<tamric::AltMeasurements>> read;
        ASSERT_TRUE(eventually([&] {
            out.writer->write(&value);
            for (auto& v : sub->read(0))
                read.push_back(v);
            return !read.empty();
        }));
        const tamric::AltMeasurements& got = *read.back();
        EXPECT_EQ(got.getHQT_Interface_altAxis_status_status(), value.status);
        EXPECT_EQ(got.getHQT_Interface_altAxis_status_error_code(), value.errorCode);
        EXPECT_EQ(got.getHQT_Interface_altAxis_fast_status_pos_actual(), value.posActual);
        EXPECT_EQ(got.getHQT_Interface_altAxis_fast_status_pos_ideal(), value.posIdeal);
        EXPECT_EQ(got.getHQT_Interface_altAxis_fast_status_vel_actual(), value.velActual);
        EXPECT_EQ(got.getHQT_Interface_altAxis_fast_status_vel_ref(), value.velRef);
        EXPECT_EQ(got.getHQT_Interface_altAxis_commands_go_to_pos(), value.goToPos);
        EXPECT_EQ(got.getHQT_Interface_altAxis_fast_commands_command_byte_0(), value.commandByte);
    }
}

}  // namespace
