#pragma once
// What the DDS subscriber tests share: a plain Fast DDS writer on a
// participant of its own (so every sample crosses from one participant to
// another), subscribers made by the plug-in's exported factory functions on a
// DDS core of the test's own, and a unique topic on a domain id reserved for
// the test process, so ctest -j never crosses tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fastdds/dds/core/Time_t.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include "qam/DdsQam.h"
#include "qam/Qam.h"
#include "qam/Uri.h"
#include "qam/ps/MrvSubscriber.h"
#include "qam/ps/Subscriber.h"
#include "qam/ps/qos/QoS.h"
#include "qam/testing/DdsDomain.h"
#include "tamric/Measurements.h"
#include "tamric/src/TamricDds.h"
#include "tamric/src/TamricDdsPubSubTypes.h"

using QosList = std::vector<std::shared_ptr<vek::qam::ps::qos::QoS>>;

// The plug-in's exported factory functions, which the tests call as the qam
// core would.
#define TAMRIC_DDS_TEST_DECLARE_FACTORIES(Type, Fields)                                                            \
    extern "C" vek::qam::ps::Subscriber<tamric::Type>* generated_dds_Subscriber_tamric_##Type(                     \
        const std::shared_ptr<vek::qam::DdsQam>&, const vek::qam::Uri&, const QosList&,                            \
        const vek::qam::Qam::Properties&);                                                                         \
    extern "C" vek::qam::ps::MrvSubscriber<tamric::Type>* generated_dds_MrvSubscriber_tamric_##Type(               \
        const std::shared_ptr<vek::qam::DdsQam>&, const vek::qam::Uri&, const QosList&,                            \
        const vek::qam::Qam::Properties&);
TAMRIC_MEASUREMENTS(TAMRIC_DDS_TEST_DECLARE_FACTORIES)
#undef TAMRIC_DDS_TEST_DECLARE_FACTORIES

namespace tamric_dds_sub_test {

namespace dds = eprosima::fastdds::dds;
using namespace std::chrono_literals;

// One measurement type with what the tests need of it.
template <class T, class Sample, class PubSubType, auto SubscriberFactory, auto MrvFactory>
struct Kind {
    using Icd = T;
    using DdsSample = Sample;
    using TypeSupport = PubSubType;
    static constexpr auto subscriberFactory = SubscriberFactory;
    static constexpr auto mrvFactory = MrvFactory;
};

#define TAMRIC_DDS_TEST_KIND(Type, Fields)                                                                 \
    using Type##Kind = Kind<tamric::Type, generated::dds_::tamric::Type, generated::dds_::tamric::Type##PubSubType, \
                            &generated_dds_Subscriber_tamric_##Type, &generated_dds_MrvSubscriber_tamric_##Type>;
TAMRIC_MEASUREMENTS(TAMRIC_DDS_TEST_KIND)
#undef TAMRIC_DDS_TEST_KIND

template <class First, class... Rest>
struct DropFirst {
    using type = ::testing::Types<Rest...>;
};
#define TAMRIC_DDS_TEST_KIND_NAME(Type, Fields) , Type##Kind
using AllKinds = DropFirst<void TAMRIC_MEASUREMENTS(TAMRIC_DDS_TEST_KIND_NAME)>::type;
#undef TAMRIC_DDS_TEST_KIND_NAME

// A sample whose every field is derived from seed, so samples differ and
// swapped fields show.
#define TAMRIC_DDS_TEST_SEED_FIELD(Kind, FieldType, Accessor, field) \
    sample.field = static_cast<FieldType>(seed * 7 + (index++));
#define TAMRIC_DDS_TEST_SAME_FIELD(Kind, FieldType, Accessor, field) \
    EXPECT_EQ(value.get##Accessor(), sample.field) << #field;
#define TAMRIC_DDS_TEST_EQUAL_FIELD(Kind, FieldType, Accessor, field) &&value.get##Accessor() == sample.field
#define TAMRIC_DDS_TEST_SET_FIELD(Kind, FieldType, Accessor, field) value.set##Accessor(sample.field);
#define TAMRIC_DDS_TEST_SAMPLE_HELPERS(Type, Fields)                                                   \
    inline void assign(tamric::Type& value, const generated::dds_::tamric::Type& sample) {             \
        Fields(TAMRIC_DDS_TEST_SET_FIELD)                                                              \
    }                                                                                                  \
    inline bool sameFields(const tamric::Type& value, const generated::dds_::tamric::Type& sample) {   \
        return true Fields(TAMRIC_DDS_TEST_EQUAL_FIELD);                                               \
    }                                                                                                  \
    inline generated::dds_::tamric::Type seeded(const generated::dds_::tamric::Type&, int seed) {      \
        generated::dds_::tamric::Type sample;                                                          \
        int index = 0;                                                                                 \
        Fields(TAMRIC_DDS_TEST_SEED_FIELD) return sample;                                              \
    }                                                                                                  \
    inline void expectFields(const tamric::Type& value, const generated::dds_::tamric::Type& sample) { \
        Fields(TAMRIC_DDS_TEST_SAME_FIELD)                                                             \
    }
TAMRIC_MEASUREMENTS(TAMRIC_DDS_TEST_SAMPLE_HELPERS)
#undef TAMRIC_DDS_TEST_SAMPLE_HELPERS
#undef TAMRIC_DDS_TEST_SAME_FIELD
#undef TAMRIC_DDS_TEST_EQUAL_FIELD
#undef TAMRIC_DDS_TEST_SET_FIELD
#undef TAMRIC_DDS_TEST_SEED_FIELD

template <class Sample>
Sample seeded(int seed) {
    return seeded(Sample{}, seed);
}

// A data writer of one type on a participant of its own, reliable and keeping
// everything it writes.
class PlainWriter {
public:
    PlainWriter(int domain, const std::string& topicName, dds::TypeSupport type,
                std::function<void(dds::DataWriterQos&)> adjust = {}) {
        participant = dds::DomainParticipantFactory::get_instance()->create_participant(
            domain, dds::PARTICIPANT_QOS_DEFAULT);
        if (participant == nullptr)
            throw std::runtime_error("no participant");
        if (type.register_type(participant) != dds::RETCODE_OK)
            throw std::runtime_error("type not registered");
        topic = participant->create_topic(topicName, type.get_type_name(), dds::TOPIC_QOS_DEFAULT);
        publisher = participant->create_publisher(dds::PUBLISHER_QOS_DEFAULT);
        dds::DataWriterQos qos;
        qos.history().kind = dds::KEEP_ALL_HISTORY_QOS;
        if (adjust)
            adjust(qos);
        writer = publisher->create_datawriter(topic, qos);
        if (topic == nullptr || publisher == nullptr || writer == nullptr)
            throw std::runtime_error("writer not created");
    }
    ~PlainWriter() {
        participant->delete_contained_entities();
        dds::DomainParticipantFactory::get_instance()->delete_participant(participant);
    }
    PlainWriter(const PlainWriter&) = delete;
    PlainWriter& operator=(const PlainWriter&) = delete;

    template <class Sample>
    void write(const Sample& sample) {
        ASSERT_EQ(writer->write(&sample), dds::RETCODE_OK);
    }
    // Stamped with the given source time (seconds since the epoch).
    template <class Sample>
    void writeAt(const Sample& sample, std::chrono::system_clock::time_point at) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
        const dds::Time_t stamp(static_cast<int32_t>(ns / 1000000000), static_cast<uint32_t>(ns % 1000000000));
        ASSERT_EQ(writer->write_w_timestamp(&sample, dds::HANDLE_NIL, stamp), dds::RETCODE_OK);
    }

    dds::DataWriter* writer = nullptr;

private:
    dds::DomainParticipant* participant = nullptr;
    dds::Topic* topic = nullptr;
    dds::Publisher* publisher = nullptr;
};

// Writes probes until the subscriber reads one, so that the writer and the
// reader have discovered each other; nothing of the probes is left behind.
template <class Sample, class T>
void connect(PlainWriter& writer, vek::qam::ps::Subscriber<T>& subscriber) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
        writer.write(Sample{});
        std::this_thread::sleep_for(20ms);
        if (!subscriber.read(0).empty())
            return;
    }
    FAIL() << "the subscriber never received the writer's samples";
}

// A QoS profile file of the test's own, named after library, holding the
// given profile elements; removed with the object.
class ProfileFile {
public:
    ProfileFile(const std::string& library, const std::string& profiles)
        : library(library), path("/tmp/qam-dds-" + library + "-" + std::to_string(::getpid()) + ".xml") {
        std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
                            << "<dds xmlns=\"http://www.eprosima.com\">\n  <profiles>\n"
                            << profiles << "  </profiles>\n</dds>\n";
    }
    ~ProfileFile() { std::remove(path.c_str()); }
    ProfileFile(const ProfileFile&) = delete;
    ProfileFile& operator=(const ProfileFile&) = delete;

    // The properties that make an entity take its QoS from these profiles.
    vek::qam::Qam::Properties properties() const {
        return {{"dds.qos.profile.library", library}, {"dds.qos.profile.path", path}};
    }

private:
    const std::string library;
    const std::string path;
};

// Calls condition until it holds or a few seconds have passed.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// Per test: a DDS core, a domain of the process and a topic of the test.
class DdsTest : public ::testing::Test {
protected:
    static int domain() {
        static const int id = vek::qam::testing::reserveDdsDomainId();
        return id;
    }

    std::string topicName() const {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name)
            if (c == '/')
                c = '_';
        return name;
    }

    vek::qam::Uri uri() const { return vek::qam::Uri("dds://" + std::to_string(domain()) + "/" + topicName()); }

    template <class K>
    std::unique_ptr<vek::qam::ps::Subscriber<typename K::Icd>> subscriber(const QosList& qos = {},
                                                                          vek::qam::Qam::Properties properties = {}) {
        return std::unique_ptr<vek::qam::ps::Subscriber<typename K::Icd>>(
            K::subscriberFactory(core, uri(), qos, properties));
    }

    template <class K>
    std::unique_ptr<vek::qam::ps::MrvSubscriber<typename K::Icd>> mrvSubscriber(
        const QosList& qos = {}, vek::qam::Qam::Properties properties = {}) {
        return std::unique_ptr<vek::qam::ps::MrvSubscriber<typename K::Icd>>(
            K::mrvFactory(core, uri(), qos, properties));
    }

    template <class K>
    std::unique_ptr<PlainWriter> writer(std::function<void(dds::DataWriterQos&)> adjust = {}) {
        return std::make_unique<PlainWriter>(domain(), topicName(), dds::TypeSupport(new typename K::TypeSupport()),
                                             std::move(adjust));
    }

    std::shared_ptr<vek::qam::DdsQam> core = vek::qam::DdsQam::create({{"dds.wait_for_ack.timeout_ms", "0"}});
};

}  // namespace tamric_dds_sub_test
