// The DDS publisher, its delegator and the instance publishers, in process on
// a real participant; what they write is read by a plain Fast DDS reader on a
// participant of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "DdsTestSupport.h"
#include "RawDds.h"
#include "qam/DdsQam.h"
#include "qam/ps/DdsPublisherDelegator.h"
#include "qam/testing/DdsDomain.h"
#include "qam/testing/LogCapture.h"

namespace {

namespace dds = eprosima::fastdds::dds;
using namespace std::chrono_literals;
using vek::qam::Uri;
using vek::qam::ps::qos::Deadline;
using vek::qam::ps::qos::Latency;

// Publishers made by `make` use these properties unless a test passes its own: a 0 ms wait for
// acknowledgments in place of the 5000 ms used when the property is absent (see
// WaitForAcknowledgmentsDefaultsToFiveSeconds).
const vek::qam::Qam::Properties noAckWait{{"dds.wait_for_ack.timeout_ms", "0"}};

// Each test builds publishers on one DDS domain reserved for the suite and reads what they write
// with a raw Fast DDS reader. The static helpers reach through the delegator to the working
// publisher's writer, DDS publisher, topic and participant.
class DdsPublishers : public ::testing::Test {
protected:
    // Runs before the suite's first test; every test in the suite then shares this domain id
    // through the static member.
    static void SetUpTestSuite() { domain = vek::qam::testing::reserveDdsDomainId(); }

    Uri uri(const std::string& topic) const { return Uri("dds://" + std::to_string(domain) + "/" + topic); }

    // The publisher comes from the public entry point with the fixture's core, so its topic and
    // participant are those the core hands out. The QoS list is empty unless a test passes one.
    template <class T, class ST>
    std::unique_ptr<vek::qam::ps::Publisher<T>> make(const std::string& topic,
                                                     const vek::qam::Qam::Properties& properties = noAckWait,
                                                     const std::vector<std::shared_ptr<vek::qam::ps::qos::QoS>>& qos = {}) {
        // The entry point returns a raw pointer; from here on the caller's unique_ptr owns the
        // publisher.
        return std::unique_ptr<vek::qam::ps::Publisher<T>>(
            vek::qam::ps::createDdsPublisher<T, ST>(core, uri(topic), qos, properties));
    }

    // The working publisher behind a delegator.
    template <class T, class ST>
    static vek::qam::ps::DdsPublisher<T, ST>& inner(vek::qam::ps::Publisher<T>& p) {
        // The reference form of dynamic_cast throws std::bad_cast unless p is a delegator of
        // exactly these T and ST, so a wrong pair of types fails loudly instead of reading another
        // object.
        return *dynamic_cast<vek::qam::ps::DdsPublisherDelegator<T, ST>&>(p).ddsPublisher;
    }

    // A publisher on a participant of the test's own: deleting that
    // participant succeeds only when nothing the publisher made is left in it.
    template <class T, class ST>
    std::unique_ptr<vek::qam::ps::Publisher<T>> makeOn(const std::shared_ptr<dds::DomainParticipant>& participant,
                                                       const std::string& topic,
                                                       const vek::qam::Qam::Properties& properties = noAckWait) {
        // Built directly rather than through the entry point, so that the writer, DDS publisher
        // and topic are made in the test's participant and not in one the core picks.
        auto working = std::make_shared<vek::qam::ps::DdsPublisher<T, ST>>(
            uri(topic), std::vector<std::shared_ptr<vek::qam::ps::qos::QoS>>{}, properties, participant, core);
        // The caller gets the delegator, just as from the entry point, and `inner` works on it the
        // same way.
        return std::make_unique<vek::qam::ps::DdsPublisherDelegator<T, ST>>(working, 0);
    }
    // The participant is deleted, and the deletion checked, when the last copy of this shared
    // pointer goes, which can be after the test body's own copy.
    std::shared_ptr<dds::DomainParticipant> ownParticipant() {
        return std::shared_ptr<dds::DomainParticipant>(
            dds::DomainParticipantFactory::get_instance()->create_participant(domain, dds::PARTICIPANT_QOS_DEFAULT),
            [](dds::DomainParticipant* p) {
                // Fast DDS refuses to delete a participant that still contains entities. This
                // expectation is therefore what checks that a publisher released everything it
                // made.
                EXPECT_EQ(dds::DomainParticipantFactory::get_instance()->delete_participant(p), dds::RETCODE_OK)
                    << "entities left in the participant";
            });
    }

    // Waits until the publisher's writer has matched a reader: a sample
    // written before would not reach it.
    template <class T, class ST>
    static bool matched(vek::qam::ps::Publisher<T>& p) {
        // Reaches the writer through `inner`, so it only works on publishers that are delegators
        // for this T and ST.
        return tamric_dds_test::matchedAReader(*inner<T, ST>(p).writer);
    }

    // The value is 0 until SetUpTestSuite reserves a domain, and it is shared by this fixture and
    // every fixture derived from it.
    static inline int domain = 0;
    // Each test object gets a core of its own. `make` passes it to the entry point and `makeOn`
    // passes it to the working publisher.
    std::shared_ptr<vek::qam::DdsQam> core = vek::qam::DdsQam::create();
};

// The typed fixture adds nothing. Each measurement type in AllMeasurements supplies the Icd,
// Entity, Sample and PubSubType names the typed tests use.
template <class M>
class EveryPublisher : public DdsPublishers {};
TYPED_TEST_SUITE(EveryPublisher, tamric_dds_test::AllMeasurements);

// One publish has no source time and one has a source time of 1234.5 s. Both must arrive with the
// same field values, and the second must carry that time.
TYPED_TEST(EveryPublisher, PublishesValuesAndSourceTimesThatAReaderReceives) {
    using T = typename TypeParam::Icd;
    using ST = typename TypeParam::Entity;
    using Sample = typename TypeParam::Sample;
    // Using the type name in the topic gives each measurement type a topic of its own in the
    // shared domain.
    const std::string topic = std::string("every-") + typeid(T).name();
    raw_dds::Reader<Sample> reader(this->domain, topic, new typename TypeParam::PubSubType());
    auto publisher = this->template make<T, ST>(topic);
    // The double parentheses keep the comma in the template arguments from splitting the macro's
    // argument.
    ASSERT_TRUE((this->template matched<T, ST>(*publisher)));

    std::shared_ptr<T> value = publisher->createDataEntity();
    // Fills every field from the seed 1, so the comparison below covers every field.
    tamric_dds_test::fill<T>(*value, 1);
    publisher->publish(*value, 0ms);
    // Carries a source time of 1234.5 s and allows a 10000 ms timeout.
    publisher->publish(1234.5, *value, 10000ms);

    // The samples come back in publishing order, so taken[1] is the one with the source time.
    const auto taken = reader.take(2);
    ASSERT_EQ(taken.size(), 2u);
    for (const auto& [sample, info] : taken) {
        // Turns the raw DDS sample back into the entity type so that it can be compared field by
        // field with what was published.
        ST received(sample);
        tamric_dds_test::expectSameFields<T>(received, *value);
    }
    // 1234.5 s splits into a floor of 1234 s and 0.5 s, that is 500000000 ns, by the rule tested
    // in SourceTimesConvertByFloorAndTruncation.
    EXPECT_EQ(taken[1].second.source_timestamp.seconds(), 1234);
    EXPECT_EQ(taken[1].second.source_timestamp.nanosec(), 500000000u);
}

// On a participant of the test's own, the refused instance publisher must leave no writer or DDS
// publisher behind. The participant's deleter checks this after the delegator has gone.
TYPED_TEST(EveryPublisher, InstancePublishersOfKeylessTypesAreRefusedAndLeaveNothingBehind) {
    using T = typename TypeParam::Icd;
    using ST = typename TypeParam::Entity;
    const std::string topic = std::string("instance-") + typeid(T).name();
    auto participant = this->ownParticipant();
    auto publisher = this->template makeOn<T, ST>(participant, topic);
    auto& working = this->template inner<T, ST>(*publisher);
    // The value's key is never set; the refusal here is expected for every measurement type in the
    // list.
    std::shared_ptr<T> instance = publisher->createDataEntity();

    // Lines are captured only from here on, so the count below covers just the refused attempt.
    vek::qam::testing::LogCapture logs;
    try {
        publisher->createInstancePublisher(*instance);
        FAIL() << "no exception";
    } catch (const vek::qam::IllegalStateException& e) {
        EXPECT_EQ(std::string(e.what()), "Key instance not created");
    }
    // The delegator logs exactly one line on the publisher logger, with the same text as the
    // exception.
    EXPECT_EQ(logs.find("zoc.qam.dds.publisher", "Key instance not created").size(), 1u);
    // The failed attempt keeps no instance publisher.
    EXPECT_TRUE(working.instancePublishers.empty());
    // The topic stays in the participant, because the open publisher still uses it.
    EXPECT_NE(participant->lookup_topicdescription(topic), nullptr);
    // The refusal leaves the publisher open and able to publish.
    EXPECT_NO_THROW(publisher->publish(*instance, 0ms));

    // The working publisher itself never makes them.
    EXPECT_THROW(working.createInstancePublisher(*instance), vek::qam::IllegalStateException);

    // The writer and DDS publisher made for the attempt went with it: once the
    // publisher goes, nothing is left (checked as the participant goes).
}

// The seconds are the floor of the timestamp, and the nanoseconds are the remaining fraction
// truncated to whole nanoseconds. For example, -1.25 has a floor of -2 and leaves 0.75, that is
// 750000000 ns. 0.1234567891 drops its tenth digit. For 1.999999999 the test expects 999999998, so
// a product just under a whole number is truncated, not rounded.
TEST_F(DdsPublishers, SourceTimesConvertByFloorAndTruncation) {
    struct Case {
        double timestamp;
        int32_t seconds;
        uint32_t nanos;
    };
    for (const auto& c : std::vector<Case>{{1.5, 1, 500000000u},
                                           {2.0, 2, 0u},
                                           {5.0, 5, 0u},
                                           {-1.25, -2, 750000000u},
                                           {-0.5, -1, 500000000u},
                                           {-0.25, -1, 750000000u},
                                           {0.1234567891, 0, 123456789u},
                                           {1.999999999, 1, 999999998u}}) {
        const auto t = vek::qam::ps::ddspub::sourceTime(c.timestamp, "u");
        EXPECT_EQ(t.seconds, c.seconds) << c.timestamp;
        EXPECT_EQ(t.nanosec, c.nanos) << c.timestamp;
    }
    // NaN, both infinities, 2147483648.0 (one past the largest int32) and -2147483649.0 (one below
    // the smallest) cannot become 32-bit seconds and must throw.
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL, 2147483648.0, -2147483649.0})
        EXPECT_THROW(vek::qam::ps::ddspub::sourceTime(bad, "u"), vek::qam::QamException) << bad;
}

// An open publisher refuses a negative timeout with a plain QamException, logs nothing and writes
// nothing. A closed publisher reports the closed state first, even when the timeout is negative.
TEST_F(DdsPublishers, NegativeTimeoutIsRefusedAfterTheStateAndNothingIsWritten) {
    using T = tamric::M5PosMeasurements;
    using ST = generated::ddsimpl::tamric::M5PosMeasurements;
    raw_dds::Reader<generated::dds_::tamric::M5PosMeasurements> reader(domain, "timeouts", new ST::PubSubType());
    auto publisher = make<T, ST>("timeouts");
    ASSERT_TRUE((matched<T, ST>(*publisher)));
    auto value = publisher->createDataEntity();
    // This text has no space after "Uri:", while the closed-entity message below has one; the
    // comparisons are exact.
    const std::string negative = "Negative timeout given to publish Uri:" + uri("timeouts").string();

    vek::qam::testing::LogCapture logs;
    // Pass 0 tries the publish without a source time and pass 1 tries the one with a source time.
    for (int form = 0; form < 2; ++form) {
        try {
            form == 0 ? publisher->publish(*value, -1ms) : publisher->publish(1.0, *value, -1ms);
            ADD_FAILURE() << "no exception";
        } catch (const vek::qam::IllegalStateException&) {
            ADD_FAILURE() << "state error on an open publisher";
        } catch (const vek::qam::QamException& e) {
            EXPECT_EQ(std::string(e.what()), negative);
        }
    }
    EXPECT_TRUE(logs.lines().empty());
    // Waits 300 ms to be sure no sample was written.
    EXPECT_TRUE(reader.take(1, 300ms).empty());

    // Once the publisher is closed, the state check wins over the timeout check.
    publisher->close();
    try {
        publisher->publish(*value, -1ms);
        ADD_FAILURE() << "no exception";
    } catch (const vek::qam::IllegalStateException& e) {
        EXPECT_EQ(std::string(e.what()), "Entity closed Uri: " + uri("timeouts").string());
    }
}

// A measurement of another middleware's making.
class ForeignM5Pos : public tamric::M5PosMeasurements {
public:
    // Every override is a stub. Only the dynamic type matters: the value is not of the DDS entity
    // type the publisher was made for.
    std::unique_ptr<tamric::M5PosMeasurements> clone() const override { return nullptr; }
    bool keyEquals(const tamric::M5PosMeasurements&) const override { return false; }
    std::unique_ptr<tamric::M5PosMeasurements> cloneKey() const override { return nullptr; }
    bool hasKey() const override { return false; }
    double getPosition() const override { return 0; }
    void setPosition(double) override {}
};

// Both publish forms refuse the value, and each refusal logs one line on the publisher logger, so
// two lines in all.
TEST_F(DdsPublishers, ForeignValueIsRefusedOnThePublisherLogger) {
    auto publisher = make<tamric::M5PosMeasurements, generated::ddsimpl::tamric::M5PosMeasurements>("foreign");
    vek::qam::testing::LogCapture logs;
    ForeignM5Pos foreign;
    EXPECT_THROW(publisher->publish(foreign, 0ms), vek::qam::IllegalStateException);
    EXPECT_THROW(publisher->publish(3.0, foreign, 0ms), vek::qam::IllegalStateException);
    EXPECT_EQ(logs.find("zoc.qam.dds.publisher", "Not a DDS supported type").size(), 2u);
}

TEST_F(DdsPublishers, CloseDeletesTheWriterOnceAndLeavesOnlyGetQamAndClose) {
    using T = tamric::AltMeasurements;
    using ST = generated::ddsimpl::tamric::AltMeasurements;
    auto participant = ownParticipant();
    auto publisher = makeOn<T, ST>(participant, "closing");
    auto& working = inner<T, ST>(*publisher);
    auto value = publisher->createDataEntity();
    // getQam returns the very core the publisher was made with.
    const auto qam = publisher->getQam();
    EXPECT_EQ(qam, core);
    // The handle is read now, because after close the working publisher no longer has a writer to
    // ask.
    const auto writerHandle = working.writer->get_instance_handle();

    vek::qam::testing::LogCapture logs;
    publisher->close();
    EXPECT_FALSE(participant->contains_entity(writerHandle));
    // The publisher was the topic's only user, so close removed the topic as well.
    EXPECT_EQ(participant->lookup_topicdescription("closing"), nullptr) << "its only holder let go";
    EXPECT_TRUE(participant->contains_entity(working.publisher->get_instance_handle()))
        << "the DDS publisher stays until destruction";
    // A second close does nothing, and the check below shows it logs nothing.
    publisher->close();
    EXPECT_TRUE(logs.lines().empty()) << "closing twice logs nothing";

    // getQam still answers after close and returns the same core.
    EXPECT_EQ(publisher->getQam(), qam);
    const std::string closed = "Entity closed Uri: " + uri("closing").string();
    // Each of the four calls must throw the closed-entity error. Each also logs that error, on the
    // internal logger and not on the publisher logger.
    for (auto call : std::vector<std::function<void()>>{[&] { publisher->publish(*value, 0ms); },
                                                        [&] { publisher->publish(1.0, *value, 0ms); },
                                                        [&] { publisher->createDataEntity(); },
                                                        [&] { publisher->createInstancePublisher(*value); }}) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const vek::qam::IllegalStateException& e) {
            EXPECT_EQ(std::string(e.what()), closed);
        }
    }
    EXPECT_EQ(logs.find("zoc.qam.dds.internal", closed).size(), 4u);

    // Read before reset, because `working` refers into the object that reset destroys.
    const auto publisherHandle = working.publisher->get_instance_handle();
    publisher.reset();
    // The DDS publisher goes with the delegator. Then the participant's deleter, at the end of the
    // test, finds nothing left.
    EXPECT_FALSE(participant->contains_entity(publisherHandle));
}

// No close is called: destruction alone must delete the writer, the DDS publisher and the topic.
TEST_F(DdsPublishers, DestroyingAnOpenPublisherReleasesEverythingItMade) {
    using T = tamric::AzMeasurements;
    using ST = generated::ddsimpl::tamric::AzMeasurements;
    auto participant = ownParticipant();
    auto publisher = makeOn<T, ST>(participant, "destroyed");
    // Both handles are taken before reset, since the working publisher is gone afterwards.
    const auto writerHandle = inner<T, ST>(*publisher).writer->get_instance_handle();
    const auto publisherHandle = inner<T, ST>(*publisher).publisher->get_instance_handle();
    publisher.reset();
    EXPECT_FALSE(participant->contains_entity(writerHandle));
    EXPECT_FALSE(participant->contains_entity(publisherHandle));
    EXPECT_EQ(participant->lookup_topicdescription("destroyed"), nullptr);
}

// The participant refusing a topic's deletion (here: the listing points at no
// topic) is one line on the publisher's logger.
TEST_F(DdsPublishers, ARefusedTopicDeletionIsLoggedOnThePublisherLogger) {
    using Table = vek::qam::ps::internal::DdsTopicTable;
    using T = tamric::AltMeasurements;
    using ST = generated::ddsimpl::tamric::AltMeasurements;
    // Made through the core, so its topic is recorded in the shared topic table under the core's
    // participant.
    auto publisher = make<T, ST>("refusedTopic");
    // The same URI and properties lead to the participant that keys the table entry for this
    // topic.
    const auto participant = core->getDomainParticipant(uri("refusedTopic"), noAckWait);
    // The table's mutex is recursive and guards `topics`. The test takes it exactly as the
    // publisher's own code must.
    Table& table = Table::instance();
    const Table::Key key(participant.get(), "refusedTopic");
    dds::Topic* real = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(table.mutex);
        // The entry now holds a null topic, and the real one is kept aside. At close the
        // participant is asked to delete a topic it does not know and refuses.
        real = std::exchange(table.topics.at(key).topic, nullptr);
    }
    vek::qam::testing::LogCapture logs;
    publisher->close();
    // The refusal must appear exactly once, on the publisher logger, with the participant's return
    // code.
    const auto lines = logs.find("zoc.qam.dds.publisher", "Failed to delete topic");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Failed to delete topic for dds publisher code:3");
    EXPECT_TRUE(logs.find("zoc.qam.dds.internal", "Failed to delete topic").empty());
    // Cleanup: the entry is erased under the lock, and the real topic is deleted by hand now that
    // the publisher's writer is gone.
    std::lock_guard<std::recursive_mutex> lock(table.mutex);
    table.topics.erase(key);
    EXPECT_EQ(participant->delete_topic(real), dds::RETCODE_OK);
}

// Two publishers on one topic share the Topic entity but each has its own DDS publisher and
// writer. Destroying the first must leave the topic for the second.
TEST_F(DdsPublishers, SecondPublisherSharesTheTopicAndTheTopicOutlivesItsCreator) {
    using T = tamric::FlMeasurements;
    using ST = generated::ddsimpl::tamric::FlMeasurements;
    raw_dds::Reader<generated::dds_::tamric::FlMeasurements> reader(domain, "twice", new ST::PubSubType());
    auto first = make<T, ST>("twice");
    auto second = make<T, ST>("twice");
    auto& a = inner<T, ST>(*first);
    auto& b = inner<T, ST>(*second);
    EXPECT_EQ(a.topic.get(), b.topic.get());
    EXPECT_NE(a.publisher.get(), b.publisher.get());
    EXPECT_NE(a.writer.get(), b.writer.get());

    // A copy of the participant, so that it can still be queried after the first publisher is
    // destroyed.
    auto participant = a.participant;
    vek::qam::testing::LogCapture logs;
    first.reset();
    EXPECT_NE(participant->lookup_topicdescription("twice"), nullptr);
    // No failed topic deletion was logged: the first publisher let go of the topic without trying
    // to delete it.
    EXPECT_TRUE(logs.lines().empty());
    // The second publisher still matches a reader and delivers, so it still has a working topic.
    ASSERT_TRUE((matched<T, ST>(*second)));
    auto value = second->createDataEntity();
    value->setPressure(2.5);
    second->publish(*value, 0ms);
    const auto taken = reader.take(1);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].first.pressure, 2.5);
}

// Without a profile, the writer keeps all samples up to a depth of 1000 with dynamically reserved
// memory. The deadline comes from the QoS list and stays infinite when the list has no positive
// Deadline. With Deadlines of 7000 ms and then 1000 ms, the test expects 1 s. A Latency entry does
// not touch the deadline.
TEST_F(DdsPublishers, DefaultWriterQosKeepsAllWithTheListsDeadline) {
    using T = tamric::PowerMeasurements;
    using ST = generated::ddsimpl::tamric::PowerMeasurements;
    struct Case {
        std::vector<std::shared_ptr<vek::qam::ps::qos::QoS>> qos;
        dds::Duration_t deadline;
    };
    const std::vector<Case> cases{
        {{}, dds::c_TimeInfinite},
        {{std::make_shared<Deadline>(0ms)}, dds::c_TimeInfinite},
        {{std::make_shared<Deadline>(-5ms)}, dds::c_TimeInfinite},
        {{std::make_shared<Deadline>(1500ms), std::make_shared<Latency>(20ms)}, dds::Duration_t(1, 500000000u)},
        {{std::make_shared<Deadline>(7000ms), std::make_shared<Deadline>(1000ms)}, dds::Duration_t(1, 0u)},
        {{std::make_shared<Deadline>(999ms)}, dds::Duration_t(0, 999000000u)},
    };
    for (const auto& c : cases) {
        // Every case reuses the topic "qos", and each publisher is destroyed at the end of its
        // pass.
        auto publisher = make<T, ST>("qos", noAckWait, c.qos);
        const dds::DataWriterQos qos = inner<T, ST>(*publisher).writer->get_qos();
        EXPECT_EQ(qos.deadline().period, c.deadline) << c.deadline;
        EXPECT_EQ(qos.history().kind, dds::KEEP_ALL_HISTORY_QOS);
        // A depth of 1000 is expected even though the kind is keep-all.
        EXPECT_EQ(qos.history().depth, 1000);
        EXPECT_EQ(qos.endpoint().history_memory_policy, eprosima::fastdds::rtps::DYNAMIC_RESERVE_MEMORY_MODE);
    }
}

TEST_F(DdsPublishers, WaitForAcknowledgmentsDefaultsToFiveSeconds) {
    using T = tamric::AuxMeasurements;
    using ST = generated::ddsimpl::tamric::AuxMeasurements;
    struct Case {
        vek::qam::Qam::Properties properties;
        int64_t expected;
    };
    // Without the property, the wait is 5000 ms. A given value is kept as it stands, including -3.
    for (const auto& c : std::vector<Case>{{{}, 5000}, {{{"dds.wait_for_ack.timeout_ms", "0"}}, 0},
                                           {{{"dds.wait_for_ack.timeout_ms", "-3"}}, -3},
                                           {{{"dds.wait_for_ack.timeout_ms", "250"}}, 250}}) {
        auto publisher = make<T, ST>("ack", c.properties);
        EXPECT_EQ((inner<T, ST>(*publisher).waitForAckTimeoutMs), c.expected);
        // The delegator keeps its own copy of the timeout, which must equal the working
        // publisher's.
        EXPECT_EQ((dynamic_cast<vek::qam::ps::DdsPublisherDelegator<T, ST>&>(*publisher).waitForAckTimeoutMs),
                  c.expected);
    }
}

// Fast DDS durations have 32-bit seconds: a longer wait must stay the longest
// wait, never wrap into a short or negative one.
TEST(AckWait, MillisecondsBecomeADurationThatSaturates) {
    struct Case {
        int64_t millis;
        int32_t seconds;
        uint32_t nanos;
    };
    // The largest number of seconds a Fast DDS duration can hold.
    const int32_t most = std::numeric_limits<int32_t>::max();
    // 1 ms gives 0 s and 1000000 ns. 2147483647999 ms is exactly the largest int32 in seconds plus
    // 999 ms and still fits. From 2147483648000 ms up, the wait saturates at the largest seconds
    // with 999999999 ns.
    for (const auto& c : std::vector<Case>{{1, 0, 1000000},
                                           {1500, 1, 500000000},
                                           {2147483647999, most, 999000000},
                                           {2147483648000, most, 999999999},
                                           {4294967296500, most, 999999999},
                                           {std::numeric_limits<int64_t>::max(), most, 999999999}}) {
        const dds::Duration_t wait = vek::qam::ps::ddspub::ackWait(c.millis);
        EXPECT_EQ(wait.seconds, c.seconds) << c.millis;
        EXPECT_EQ(wait.nanosec, c.nanos) << c.millis;
    }
}

// A URI that names a domain but no topic is refused by the entry point before any DDS entity is
// made.
TEST_F(DdsPublishers, UriWithoutTopicIsRefusedByTheEntry) {
    const Uri noTopic("dds://" + std::to_string(domain));
    try {
        vek::qam::ps::createDdsPublisher<tamric::AltMeasurements, generated::ddsimpl::tamric::AltMeasurements>(
            core, noTopic, {}, noAckWait);
        FAIL() << "no exception";
    } catch (const vek::qam::QamException& e) {
        EXPECT_EQ(std::string(e.what()), "Uri " + noTopic.string() + " is not DDS PubSub profile");
    }
}

// Each test writes a profile file and removes it afterwards. The "pub" library has a best-effort,
// keep-last-3 writer and a publisher profile with partition "p". The "other" library has no
// datawriter profile. The "small" library has a reliable, keep-all writer limited to 2 samples.
class DdsPublisherProfiles : public DdsPublishers {
protected:
    void SetUp() override {
        // The process id keeps the files of test runs on one machine from overwriting each other.
        path = "/tmp/qam-dds-publisher-profiles-" + std::to_string(::getpid()) + ".xml";
        std::ofstream(path) << R"(<?xml version="1.0" encoding="UTF-8" ?>
<dds xmlns="http://www.eprosima.com">
  <profiles>
    <data_writer profile_name="pub::datawriter">
      <qos><reliability><kind>BEST_EFFORT</kind></reliability></qos>
      <topic><historyQos><kind>KEEP_LAST</kind><depth>3</depth></historyQos></topic>
    </data_writer>
    <data_writer profile_name="pub::publisher"><qos><partition><names><name>p</name></names></partition></qos></data_writer>
    <topic profile_name="pub::topic"/>
    <topic profile_name="other::topic"/>
    <data_writer profile_name="other::publisher"/>
    <topic profile_name="small::topic"/>
    <data_writer profile_name="small::publisher"/>
    <data_writer profile_name="small::datawriter">
      <topic><historyQos><kind>KEEP_ALL</kind></historyQos>
        <resourceLimitsQos><max_samples>2</max_samples><allocated_samples>2</allocated_samples></resourceLimitsQos></topic>
      <qos><reliability><kind>RELIABLE</kind></reliability></qos>
    </data_writer>
  </profiles>
</dds>
)";
    }
    void TearDown() override { std::remove(path.c_str()); }
    std::string path;
};

// With a profile library set, the writer takes its QoS from the profile. The Deadline of 1500 ms
// in the list has no effect, and the keep-all history of depth 1000 used without profiles is not
// applied. The partition "p" comes from the profile named "pub::publisher" and shows on the DDS
// publisher.
TEST_F(DdsPublisherProfiles, ProfileWriterIgnoresTheQosListAndTheCodeSetHistory) {
    using T = tamric::AltMeasurements;
    using ST = generated::ddsimpl::tamric::AltMeasurements;
    const vek::qam::Qam::Properties properties{{"dds.qos.profile.library", "pub"},
                                               {"dds.qos.profile.path", path},
                                               {"dds.wait_for_ack.timeout_ms", "0"}};
    auto publisher = make<T, ST>("profiled", properties, {std::make_shared<Deadline>(1500ms)});
    const auto& working = inner<T, ST>(*publisher);
    const dds::DataWriterQos qos = working.writer->get_qos();
    EXPECT_EQ(qos.reliability().kind, dds::BEST_EFFORT_RELIABILITY_QOS);
    EXPECT_EQ(qos.history().kind, dds::KEEP_LAST_HISTORY_QOS);
    EXPECT_EQ(qos.history().depth, 3);
    EXPECT_EQ(qos.deadline().period, dds::c_TimeInfinite);
    EXPECT_EQ(working.publisher->get_qos().partition().names(), std::vector<std::string>{"p"});

}

TEST_F(DdsPublisherProfiles, WriteThatTimesOutIsReportedWithItsCodeAndThePublisherStaysUsable) {
    using T = tamric::M5PosMeasurements;
    using ST = generated::ddsimpl::tamric::M5PosMeasurements;
    // A reliable reader that keeps everything, has room for one sample and
    // never takes it, and a keep-all writer with room for two: its history
    // fills with unacknowledged samples until a write times out (code 10).
    raw_dds::Endpoint stuck(domain, "stuck", new ST::PubSubType());
    // Only one sample fits in this reader, and, being reliable, it keeps the writer's later
    // samples unacknowledged.
    dds::DataReaderQos qos;
    qos.reliability().kind = dds::RELIABLE_RELIABILITY_QOS;
    qos.history().kind = dds::KEEP_ALL_HISTORY_QOS;
    qos.resource_limits().max_samples = 1;
    qos.resource_limits().max_instances = 1;
    qos.resource_limits().max_samples_per_instance = 1;
    qos.resource_limits().allocated_samples = 1;
    auto* subscriber = stuck.participant->create_subscriber(dds::SUBSCRIBER_QOS_DEFAULT);
    ASSERT_NE(subscriber->create_datareader(stuck.topic, qos), nullptr);

    // The "small" library gives the writer a reliable, keep-all history with room for 2 samples.
    const vek::qam::Qam::Properties properties{{"dds.qos.profile.library", "small"},
                                               {"dds.qos.profile.path", path},
                                               {"dds.wait_for_ack.timeout_ms", "0"}};
    auto publisher = make<T, ST>("stuck", properties);
    ASSERT_TRUE((matched<T, ST>(*publisher)));
    auto value = publisher->createDataEntity();
    vek::qam::testing::LogCapture logs;
    const std::string expected =
        "Writer failed to write for dds publisher Uri:" + uri("stuck").string() + " code:10";
    bool failed = false;
    // Publishing stops at the first failure and gives up after 100 attempts.
    for (int i = 0; i < 100 && !failed; ++i) {
        try {
            publisher->publish(*value, 0ms);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), expected);
            failed = true;
        }
    }
    ASSERT_TRUE(failed) << "the writer's history never filled";
    // The log line carries the same text, prefixed with "errMsg:".
    EXPECT_TRUE(logs.contains("zoc.qam.dds.publisher", "errMsg:" + expected));
    // A failed write does not close the publisher.
    EXPECT_NO_THROW(publisher->createDataEntity()) << "the publisher stays INITIALIZED";
}

// The "other" library has no "other::datawriter" profile, so writer creation fails. Whatever was
// made before the failure must be released, which the participant's deleter checks at the end of
// the test.
TEST_F(DdsPublisherProfiles, MissingWriterProfileFailsAndReleasesWhatWasMade) {
    using T = tamric::AltMeasurements;
    using ST = generated::ddsimpl::tamric::AltMeasurements;
    const vek::qam::Qam::Properties properties{{"dds.qos.profile.library", "other"},
                                               {"dds.qos.profile.path", path},
                                               {"dds.wait_for_ack.timeout_ms", "0"}};
    core->getDomainParticipant(uri("x"), properties);  // loads the file
    auto participant = ownParticipant();
    vek::qam::testing::LogCapture logs;
    try {
        // The publisher is never returned; the call must throw before returning.
        makeOn<T, ST>(participant, "unprofiled", properties);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to create writer with profile:other::datawriter");
    }
    EXPECT_TRUE(logs.contains("zoc.qam.dds.publisher", "Failed to create writer with profile:other::datawriter"));
}

}  // namespace
