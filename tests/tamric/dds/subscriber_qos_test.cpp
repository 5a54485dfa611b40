// The QoS of the DDS entities a subscriber makes: built in code (keep-all
// history of 1000, dynamic reusable memory, the Deadline of the QoS list,
// both encodings) or taken unchanged from the QoS profiles that the DDS core
// names when "dds.qos.profile.library" is present; and the most-recent-value
// subscriber's keep-last-1 reader, which follows no profile; and the release
// of what a subscriber made, when construction fails or a deletion is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>

#include "qam/DdsQam.h"
#include "qam/ps/DdsSubscriber.h"
#include "qam/ps/MrvDdsSubscriber.h"
#include "qam/testing/DdsDomain.h"
#include "qam/testing/LogCapture.h"
#include "tamric/dds/DataEntities.h"

namespace vek::qam::ps {
// Hands out the subscriber's DDS reader and DDS subscriber, private members the tests could not
// otherwise reach, as const references so the tests can read back their QoS; the overload for the
// most-recent-value subscriber gives only its reader.
template <class T, class ST>
struct DdsSubscriberInspector {
    static const eprosima::fastdds::dds::DataReader& reader(const DdsSubscriber<T, ST>& s) { return *s.reader; }
    static const eprosima::fastdds::dds::Subscriber& subscriber(const DdsSubscriber<T, ST>& s) {
        return *s.ddsSubscriber;
    }
    static const eprosima::fastdds::dds::DataReader& reader(const MrvDdsSubscriber<T, ST>& s) { return *s.reader; }
};
}  // namespace vek::qam::ps

namespace {

namespace dds = eprosima::fastdds::dds;
using namespace std::chrono_literals;
using T = tamric::AltMeasurements;
using ST = generated::ddsimpl::tamric::AltMeasurements;
using Inspector = vek::qam::ps::DdsSubscriberInspector<T, ST>;
using QosList = std::vector<std::shared_ptr<vek::qam::ps::qos::QoS>>;
using vek::qam::ps::qos::Deadline;

// Each test gets a fresh DdsQam core but shares one domain id with every other test in the binary,
// so tests stay apart by the topic names they pass to uri and make.
class SubscriberQos : public ::testing::Test {
protected:
    // The function-local static reserves the id on the first call only, so every fixture and every
    // test in this process uses the same domain.
    static int domain() {
        static const int id = vek::qam::testing::reserveDdsDomainId();
        return id;
    }
    vek::qam::Uri uri(const std::string& topic) const {
        return vek::qam::Uri("dds://" + std::to_string(domain()) + "/" + topic);
    }
    // Stores the participant it fetched in the fixture before building the subscriber on it, so a
    // test can later use that participant to delete what it cleans up by hand or to build a
    // topic-table key; each call overwrites the previous one.
    std::shared_ptr<vek::qam::ps::DdsSubscriber<T, ST>> make(const std::string& topic, const QosList& qos,
                                                             const vek::qam::Qam::Properties& properties = {}) {
        participant = core->getDomainParticipant(uri(topic), properties);
        return std::make_shared<vek::qam::ps::DdsSubscriber<T, ST>>(uri(topic), qos, properties, participant);
    }

    std::shared_ptr<vek::qam::DdsQam> core = vek::qam::DdsQam::create();
    // The participant of the last subscriber made.
    std::shared_ptr<eprosima::fastdds::dds::DomainParticipant> participant;
};

TEST_F(SubscriberQos, TheBuiltReaderKeepsEverythingAndTakesTheDeadlineOfTheList) {
    struct Case {
        const char* name;
        QosList qos;
        dds::Duration_t period;
    };
    // A deadline of zero or below leaves the period infinite, as no deadline does; a positive one
    // splits into whole seconds and nanoseconds, e.g. 4250 ms gives 4 s and 250000000 ns, and 999
    // ms gives 0 s and 999000000 ns. In the last case a null entry lies between two deadlines and
    // the 1500 ms one is expected; it is both the later and the longer, so this case does not tell
    // those two rules apart.
    const std::vector<Case> cases = {
        {"no deadline", {}, dds::c_TimeInfinite},
        {"zero", {std::make_shared<Deadline>(0ms)}, dds::c_TimeInfinite},
        {"negative", {std::make_shared<Deadline>(-5ms)}, dds::c_TimeInfinite},
        {"4250 ms", {std::make_shared<Deadline>(4250ms)}, dds::Duration_t(4, 250000000)},
        {"999 ms", {std::make_shared<Deadline>(999ms)}, dds::Duration_t(0, 999000000)},
        {"1 ms", {std::make_shared<Deadline>(1ms)}, dds::Duration_t(0, 1000000)},
        {"the later of two", {std::make_shared<Deadline>(100ms), nullptr, std::make_shared<Deadline>(1500ms)},
         dds::Duration_t(1, 500000000)},
    };
    for (const Case& c : cases) {
        // Each case builds its own subscriber on the same topic, and that subscriber is released
        // at the end of its turn before the next one is made.
        auto subscriber = make("built", c.qos);
        const dds::DataReaderQos qos = Inspector::reader(*subscriber).get_qos();
        EXPECT_EQ(qos.deadline().period, c.period) << c.name;
        EXPECT_EQ(qos.history().kind, dds::KEEP_ALL_HISTORY_QOS) << c.name;
        EXPECT_EQ(qos.history().depth, 1000) << c.name;
        EXPECT_EQ(qos.endpoint().history_memory_policy, eprosima::fastdds::rtps::DYNAMIC_REUSABLE_MEMORY_MODE);
        EXPECT_EQ(qos.reliability().kind, dds::BEST_EFFORT_RELIABILITY_QOS) << c.name;
        EXPECT_EQ(qos.representation().m_value,
                  (std::vector<dds::DataRepresentationId_t>{dds::XCDR_DATA_REPRESENTATION,
                                                            dds::XCDR2_DATA_REPRESENTATION}));
        EXPECT_EQ(Inspector::subscriber(*subscriber).get_qos(), dds::SubscriberQos()) << c.name;
    }
}

// Writes a profile file for each test and points the properties at it; the pid in the path stops
// test processes running at the same time from sharing one file, and TearDown removes it.
class SubscriberProfiles : public SubscriberQos {
protected:
    void SetUp() override {
        path = "/tmp/qam-dds-subscriber-profiles-" + std::to_string(::getpid()) + ".xml";
        std::ofstream(path) << R"(<?xml version="1.0" encoding="UTF-8" ?>
<dds xmlns="http://www.eprosima.com">
  <profiles>
    <data_reader profile_name="sub::datareader">
      <qos><reliability><kind>RELIABLE</kind></reliability></qos>
      <topic><historyQos><kind>KEEP_LAST</kind><depth>7</depth></historyQos></topic>
    </data_reader>
    <data_reader profile_name="sub::subscriber"><qos><partition><names><name>p</name></names></partition></qos></data_reader>
    <data_reader profile_name="datareader">
      <topic><historyQos><kind>KEEP_LAST</kind><depth>2</depth></historyQos></topic>
    </data_reader>
    <data_reader profile_name="subscriber"/>
    <topic profile_name="sub::topic"/>
    <topic profile_name="topic"/>
    <topic profile_name="other::topic"/>
    <data_reader profile_name="other::subscriber"/>
  </profiles>
</dds>
)";
    }
    void TearDown() override { std::remove(path.c_str()); }
    // The library value is the prefix of the profile names that are looked up: "sub" finds
    // sub::datareader, sub::subscriber and sub::topic, while "other" finds other::topic and
    // other::subscriber but no other::datareader.
    vek::qam::Qam::Properties properties(const std::string& library) const {
        return {{"dds.qos.profile.library", library}, {"dds.qos.profile.path", path}};
    }
    std::string path;
};

// The "sub" profiles give a reliable keep-last-7 reader where the built one would be best effort
// with keep-all 1000, and the 1500 ms deadline in the list does not reach the reader.
TEST_F(SubscriberProfiles, ProfilesDecideTheReaderAndTheDeadlineOfTheListIsIgnored) {
    auto subscriber = make("profiled", {std::make_shared<Deadline>(1500ms)}, properties("sub"));
    const dds::DataReaderQos qos = Inspector::reader(*subscriber).get_qos();
    EXPECT_EQ(qos.reliability().kind, dds::RELIABLE_RELIABILITY_QOS);
    EXPECT_EQ(qos.history().kind, dds::KEEP_LAST_HISTORY_QOS);
    EXPECT_EQ(qos.history().depth, 7);
    EXPECT_EQ(qos.deadline().period, dds::c_TimeInfinite);
    // Partition p is set only in the data_reader element named sub::subscriber, yet it shows up on
    // the DDS subscriber, so that element supplies the subscriber's QoS.
    EXPECT_EQ(Inspector::subscriber(*subscriber).get_qos().partition().names(), std::vector<std::string>{"p"});
    // The profile names no encoding: XCDR2 writers must match as well.
    EXPECT_EQ(qos.representation().m_value, (std::vector<dds::DataRepresentationId_t>{
                                                dds::XCDR_DATA_REPRESENTATION, dds::XCDR2_DATA_REPRESENTATION}));

    // An empty library value still selects the profiles, by their bare names.
    auto unnamed = make("unnamed", {}, properties(""));
    // Depth 2 comes only from the profile named plain datareader, so an empty library makes the
    // lookup use bare names.
    EXPECT_EQ(Inspector::reader(*unnamed).get_qos().history().depth, 2);
}

// Construction fails at the reader, after the subscriber has already made its earlier entities;
// the test checks that those entities are deleted again.
TEST_F(SubscriberProfiles, AMissingReaderProfileFailsTheConstruction) {
    // The returned participant is dropped; only the call's effect matters, and it happens before
    // the constructor looks up the profiles by name.
    core->getDomainParticipant(uri("load"), properties("other"));  // loads the file
    // A participant of the test's own, which can be deleted only when empty.
    auto* factory = dds::DomainParticipantFactory::get_instance();
    // The no-op deleter keeps the shared pointer from deleting the participant, so the test
    // deletes it by hand at the end, where a refusal would show that something the failed
    // constructor made was left behind.
    std::shared_ptr<dds::DomainParticipant> own(factory->create_participant(domain(), dds::PARTICIPANT_QOS_DEFAULT),
                                                [](dds::DomainParticipant*) {});
    ASSERT_TRUE(own);
    vek::qam::testing::LogCapture logs;
    try {
        // A temporary built as a statement: its constructor must throw, so FAIL is reached only if
        // it does not.
        vek::qam::ps::DdsSubscriber<T, ST>(uri("missing"), {}, properties("other"), own);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to create reader with profile:other::datareader");
    }
    EXPECT_TRUE(logs.contains("zoc.qam.dds.subscriber", "Failed to create reader with profile:other::datareader"));
    // What was made before is gone again, quietly: the participant holds
    // nothing.
    EXPECT_FALSE(logs.contains("zoc.qam.dds.subscriber", "Failed to delete"));
    // Fast DDS deletes a participant only when it holds no entities, so RETCODE_OK shows the
    // failed constructor removed everything it had made.
    EXPECT_EQ(factory->delete_participant(own.get()), dds::RETCODE_OK);
}

// A read condition left on the reader makes Fast DDS refuse to delete it, and
// then its DDS subscriber: both failures are logged with the URI, and the
// release goes on.
TEST_F(SubscriberQos, RefusedDeletionsOfReaderAndSubscriberAreLoggedWithTheUri) {
    auto subscriber = make("refused", {});
    auto& reader = const_cast<dds::DataReader&>(Inspector::reader(*subscriber));
    auto& ddsSubscriber = const_cast<dds::Subscriber&>(Inspector::subscriber(*subscriber));
    // The condition stays attached while the subscriber is released, so that release meets
    // refusals for both the reader and the DDS subscriber and must log each one.
    dds::ReadCondition* condition =
        reader.create_readcondition(dds::ANY_SAMPLE_STATE, dds::ANY_VIEW_STATE, dds::ANY_INSTANCE_STATE);
    ASSERT_NE(condition, nullptr);
    vek::qam::testing::LogCapture logs;
    // Dropping the last shared pointer runs the release; the reader and DDS subscriber survive
    // because Fast DDS refused to delete them, so the references taken above still name live
    // entities.
    subscriber.reset();
    const std::string u = uri("refused").string();
    EXPECT_TRUE(logs.contains("zoc.qam.dds.subscriber",
                              "Failed to delete a DDS data reader for dds subscriber Uri:" + u + " code:4"));
    EXPECT_TRUE(logs.contains("zoc.qam.dds.subscriber",
                              "Failed to delete a DDS subscriber for dds subscriber Uri:" + u + " code:4"));
    // Cleanup runs in dependency order: deleting the condition lets the reader go, deleting the
    // reader lets the subscriber go; the participant member still holds the participant that make
    // fetched.
    EXPECT_EQ(reader.delete_readcondition(condition), dds::RETCODE_OK);
    EXPECT_EQ(ddsSubscriber.delete_datareader(&reader), dds::RETCODE_OK);
    EXPECT_EQ(participant->delete_subscriber(&ddsSubscriber), dds::RETCODE_OK);
}

// The participant refusing a topic's deletion (here: the listing points at no
// topic) is logged by the subscriber that lets go of it last, with the URI.
TEST_F(SubscriberQos, ARefusedTopicDeletionIsLoggedWithTheUri) {
    using Table = vek::qam::ps::internal::DdsTopicTable;
    struct Case {
        const char* topic;
        std::function<std::shared_ptr<void>()> make;
        std::string text;
    };
    const vek::qam::Qam::Properties none;
    // Both kinds are made through a lambda so one loop covers them; the Mrv lambda sets the
    // fixture's participant itself, as make does for the other, and the key built below depends on
    // that.
    const std::vector<Case> cases{
        {"refusedTopic", [&] { return std::shared_ptr<void>(make("refusedTopic", {})); },
         "Failed to delete topic for dds subscriber Uri:" + uri("refusedTopic").string() + " code:3"},
        {"refusedMrvTopic",
         [&] {
             participant = core->getDomainParticipant(uri("refusedMrvTopic"), none);
             return std::shared_ptr<void>(
                 std::make_shared<vek::qam::ps::MrvDdsSubscriber<T, ST>>(uri("refusedMrvTopic"), QosList{}, none,
                                                                          participant));
         },
         "Failed to delete topic for Mrv dds subscriber. Uri:" + uri("refusedMrvTopic").string() + " code:3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic);
        std::shared_ptr<void> subscriber = c.make();
        Table& table = Table::instance();
        // The table keys its entries by participant pointer and topic name, so this key finds the
        // entry the subscriber just made.
        const Table::Key key(participant.get(), c.topic);
        dds::Topic* real = nullptr;
        {
            // Under the table's own mutex, the stored topic pointer is swapped for null and the
            // real one is kept, so when the subscriber is released the participant is asked to
            // delete no topic and refuses.
            std::lock_guard<std::recursive_mutex> lock(table.mutex);
            real = std::exchange(table.topics.at(key).topic, nullptr);
        }
        vek::qam::testing::LogCapture logs;
        subscriber.reset();
        EXPECT_TRUE(logs.contains("zoc.qam.dds.subscriber", c.text));
        // Then the entry is erased and the real topic is deleted by hand, which leaves the
        // participant as it would be after a successful release.
        std::lock_guard<std::recursive_mutex> lock(table.mutex);
        table.topics.erase(key);
        EXPECT_EQ(participant->delete_topic(real), dds::RETCODE_OK);
    }
}

// The list passes a 1500 ms deadline on purpose: the Mrv reader still has an infinite period,
// keeps one sample and uses the same dynamic reusable memory as the built reader.
TEST_F(SubscriberQos, TheMostRecentValueReaderKeepsOneSampleAndNoDeadline) {
    const vek::qam::Qam::Properties properties;
    vek::qam::ps::MrvDdsSubscriber<T, ST> mrv(uri("mrv"), {std::make_shared<Deadline>(1500ms)}, properties,
                                              core->getDomainParticipant(uri("mrv"), properties));
    const dds::DataReaderQos qos = Inspector::reader(mrv).get_qos();
    EXPECT_EQ(qos.history().kind, dds::KEEP_LAST_HISTORY_QOS);
    EXPECT_EQ(qos.history().depth, 1);
    EXPECT_EQ(qos.deadline().period, dds::c_TimeInfinite);
    EXPECT_EQ(qos.endpoint().history_memory_policy, eprosima::fastdds::rtps::DYNAMIC_REUSABLE_MEMORY_MODE);
}

}  // namespace
