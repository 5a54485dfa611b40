// The DDS entity base on a real participant: URI and type-registration
// failures, state checks, the QoS bounds and their tests at the boundaries,
// the shared topics (with late releases and refused deletions) and the
// creation of DDS publishers and subscribers from defaults or from an XML
// profile file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/topic/Topic.hpp>

#include "DdsTestSupport.h"
#include "qam/DdsQam.h"
#include "qam/ps/internal/DdsBasePubSub.h"
#include "qam/testing/DdsDomain.h"
#include "qam/testing/LogCapture.h"

namespace {

namespace dds = eprosima::fastdds::dds;
using namespace std::chrono_literals;
using vek::qam::Uri;
using vek::qam::ps::internal::DdsBasePubSub;
using vek::qam::ps::internal::DdsEntityState;
using AltBase = DdsBasePubSub<tamric::AltMeasurements, generated::ddsimpl::tamric::AltMeasurements>;
using AzBase = DdsBasePubSub<tamric::AzMeasurements, generated::ddsimpl::tamric::AzMeasurements>;
using QosList = AltBase::QosList;

// Each test gets its own DDS core, because gtest builds a new fixture object per test, while the
// domain id is reserved only once per suite so that test processes running side by side do not
// share a domain.
class DdsBase : public ::testing::Test {
protected:
    // Runs once before a suite's first test; DdsBaseProfiles inherits it, so that suite reserves
    // an id of its own and stores it in the same static member.
    static void SetUpTestSuite() { domain = vek::qam::testing::reserveDdsDomainId(); }

    Uri uri(const std::string& topic) const { return Uri("dds://" + std::to_string(domain) + "/" + topic); }
    // The topic "x" only carries the domain to the core, and the empty properties leave the
    // participant with default QoS.
    std::shared_ptr<dds::DomainParticipant> participant() { return core->getDomainParticipant(uri("x"), {}); }

    // Declared inline so the static SetUpTestSuite can assign it without a definition outside the
    // class.
    static inline int domain = 0;
    std::shared_ptr<vek::qam::DdsQam> core = vek::qam::DdsQam::create();
};

// A URI with no path must be refused with QamException and the same text in the log, before the
// base registers its type with the participant.
TEST_F(DdsBase, RefusesAUriThatNamesNoTopicBeforeRegisteringAnything) {
    vek::qam::testing::LogCapture logs;
    const Uri noTopic("dds://" + std::to_string(domain));
    try {
        AltBase base(noTopic, {}, {}, participant());
        FAIL() << "no exception";
    } catch (const vek::qam::QamException& e) {
        EXPECT_EQ(std::string(e.what()), "Uri " + noTopic.string() + " is not DDS PubSub profile");
    }
    EXPECT_TRUE(logs.contains("zoc.qam.dds.internal", "Uri " + noTopic.string() + " is not DDS PubSub profile"));
    // find_type gives an empty TypeSupport for an unregistered name, which shows that the
    // constructor threw before it registered anything.
    EXPECT_TRUE(participant()->find_type("generated::dds_::tamric::AltMeasurements").empty());

    // A URI the DDS core does not accept at all fails in its check.
    EXPECT_THROW(AltBase(Uri("yrk://localhost:1/topic"), {}, {}, participant()), vek::qam::QamException);
}

// The impostor takes the AzMeasurements name first, so the base's own registration fails. The
// expected text is joined without separators, including "type name" directly before the name, and
// ends with the return code.
TEST_F(DdsBase, FailedTypeRegistrationNamesUriTypeAndCode) {
    // Another type support under the same name, with another bound.
    struct Impostor : generated::dds_::tamric::AzMeasurementsPubSubType {
        Impostor() {
            set_name("generated::dds_::tamric::AzMeasurements");
            // A different serialized size bound makes this a different type under the same name,
            // so the base's later registration conflicts with it.
            max_serialized_type_size = 1000;
        }
    };
    auto p = participant();
    dds::TypeSupport impostor(new Impostor);
    // This registration must succeed, or the base would not meet a conflicting type at all.
    ASSERT_EQ(impostor.register_type(p.get()), dds::RETCODE_OK);

    vek::qam::testing::LogCapture logs;
    const std::string expected = "Failed to register a DDS type. Uri: " + uri("az").string() +
                                 "type namegenerated::dds_::tamric::AzMeasurements code:4";
    try {
        AzBase base(uri("az"), {}, {}, p);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), expected);
    }
    // The log prefixes the message with "errMsg:", while the exception carries the bare text.
    EXPECT_TRUE(logs.contains("zoc.qam.dds.internal", "errMsg:" + expected));
}

// Only INITIALIZED passes checkState. INITIALIZING and CLOSED each throw IllegalStateException
// with their own text, and the same text is logged.
TEST_F(DdsBase, CheckStateFollowsTheLifecycle) {
    vek::qam::testing::LogCapture logs;
    AltBase base(uri("state"), {}, {}, participant());
    const std::string u = uri("state").string();
    struct Case {
        DdsEntityState state;
        std::string text;  // empty: no exception
    };
    for (const auto& c : std::vector<Case>{{DdsEntityState::INITIALIZING, "Entity is not INITIALIZED. Uri: " + u},
                                           {DdsEntityState::INITIALIZED, ""},
                                           {DdsEntityState::CLOSED, "Entity closed Uri: " + u}}) {
        // The state is set directly, so this tests checkState alone and does not go through a real
        // open and close.
        base.state = c.state;
        if (c.text.empty()) {
            EXPECT_NO_THROW(base.checkState());
            continue;
        }
        try {
            base.checkState();
            ADD_FAILURE() << "no exception for " << c.text;
        } catch (const vek::qam::IllegalStateException& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
        EXPECT_TRUE(logs.contains("zoc.qam.dds.internal", c.text));
    }
    // topicName is the URI path without its leading slash.
    EXPECT_EQ(base.topicName, "state");
}

// Later entries replace earlier ones of the same kind, null entries are skipped, and a kind that
// is absent gives 0. Values beyond int32 clamp: 2^40 ms gives 2147483647, and -2^40 ms gives
// -2147483648.
TEST(DdsBaseBounds, LastEntryOfEachKindWinsAndHugeValuesSaturate) {
    using vek::qam::ps::qos::Deadline;
    using vek::qam::ps::qos::Latency;
    struct Case {
        std::string name;
        QosList qos;
        int32_t deadline, latency;
    };
    const std::vector<Case> cases{
        {"empty", {}, 0, 0},
        {"latency 100 then 50, empty entries", {std::make_shared<Latency>(100ms), nullptr, std::make_shared<Latency>(50ms)}, 0, 50},
        {"both", {std::make_shared<Deadline>(1500ms), std::make_shared<Latency>(7ms)}, 1500, 7},
        {"saturated", {std::make_shared<Deadline>(std::chrono::milliseconds(1LL << 40)),
                       std::make_shared<Latency>(std::chrono::milliseconds(-(1LL << 40)))},
         2147483647, -2147483647 - 1},
    };
    for (const auto& c : cases) {
        const auto [deadline, latency] = AltBase::getDeadlineAndLatencyDuration(c.qos);
        EXPECT_EQ(deadline, c.deadline) << c.name;
        EXPECT_EQ(latency, c.latency) << c.name;
    }
    // Milliseconds are split into a DDS duration: 1500 gives 1 s and 500000000 ns.
    const auto period = vek::qam::ps::internal::ddsDeadlinePeriod(1500);
    EXPECT_EQ(period.seconds, 1);
    EXPECT_EQ(period.nanosec, 500000000u);
}

// Latency is exceeded only when the age is strictly above the bound, but deadline already when the
// age equals it. Future stamps, and bounds that are zero or negative, never count as exceeded.
TEST_F(DdsBase, BoundsAreBrokenByLatencyAboveAndDeadlineAtTheLimit) {
    using vek::qam::ps::qos::Deadline;
    using vek::qam::ps::qos::Latency;
    // A fixed now makes ages exact. Its 123456789 ns part makes before() borrow across seconds: an
    // age of 10 s gives 1699999990 s and 123456789 ns.
    const int64_t now = 1700000000LL * 1000000000 + 123456789;  // nanoseconds since the epoch
    // Turns an age into the sample's source time as seconds and nanoseconds; a negative age gives
    // a time after now.
    const auto before = [&](int64_t nanos) {
        const int64_t t = now - nanos;
        return std::make_pair(static_cast<int32_t>(t / 1000000000), static_cast<uint32_t>(t % 1000000000));
    };
    struct Case {
        std::string name;
        QosList qos;
        int64_t ageNanos;
        bool exceeded;
    };
    const std::vector<Case> cases{
        {"no bounds", {}, 10'000'000'000, false},
        {"latency, exactly 100 ms", {std::make_shared<Latency>(100ms)}, 100'000'000, false},
        {"latency, 101 ms", {std::make_shared<Latency>(100ms)}, 101'000'000, true},
        {"deadline, exactly 100 ms", {std::make_shared<Deadline>(100ms)}, 100'000'000, true},
        {"deadline, 1 ns short", {std::make_shared<Deadline>(100ms)}, 99'999'999, false},
        {"latency, future", {std::make_shared<Latency>(100ms)}, -5'000'000'000, false},
        {"deadline, future", {std::make_shared<Deadline>(100ms)}, -5'000'000'000, false},
        {"zero bounds", {std::make_shared<Latency>(0ms), std::make_shared<Deadline>(0ms)}, 10'000'000'000, false},
        {"negative bounds", {std::make_shared<Latency>(-1ms), std::make_shared<Deadline>(-1ms)}, 10'000'000'000, false},
        {"saturated deadline does not wrap", {std::make_shared<Deadline>(std::chrono::milliseconds(1LL << 40))}, 10'000'000'000, false},
    };
    auto p = participant();
    // A new base for each case, so only that case's QoS list decides the result.
    for (const auto& c : cases) {
        AltBase base(uri("bounds"), c.qos, {}, p);
        const auto [seconds, nanos] = before(c.ageNanos);
        EXPECT_EQ(base.isQosExceeded(seconds, nanos, now), c.exceeded) << c.name;
    }
}

// Two bases with the same name on one participant share one Topic, and the DDS topic is deleted
// when its last shared_ptr goes, whichever base created it.
TEST_F(DdsBase, TopicIsSharedByNameAndDeletedWithItsLastHolder) {
    auto p = participant();
    auto first = std::make_unique<AltBase>(uri("shared"), QosList{}, vek::qam::Qam::Properties{}, p);
    auto second = std::make_unique<AltBase>(uri("shared"), QosList{}, vek::qam::Qam::Properties{}, p);
    auto topic1 = first->createTopic();
    auto topic2 = second->createTopic();
    ASSERT_TRUE(topic1);
    EXPECT_EQ(topic1.get(), topic2.get());
    EXPECT_EQ(topic1->get_type_name(), "generated::dds_::tamric::AltMeasurements");

    // The creator lets go first: the topic stays for the other holder.
    topic1.reset();
    EXPECT_NE(p->lookup_topicdescription("shared"), nullptr);
    auto third = std::make_unique<AltBase>(uri("shared"), QosList{}, vek::qam::Qam::Properties{}, p);
    // A later base joins the listed topic instead of creating a second one under the name.
    EXPECT_EQ(third->createTopic().get(), topic2.get());
    topic2.reset();
    // With no holder left, the participant no longer knows the topic.
    EXPECT_EQ(p->lookup_topicdescription("shared"), nullptr);
}

// A release that waited for the table's lock while another thread deleted
// the expired topic and listed a new one at the same address must leave the
// new one alone. The same Topic object, listed again, stands for the new one.
TEST_F(DdsBase, ALateReleaseLeavesTheTopicListedAfterItAtTheSameAddress) {
    using vek::qam::ps::internal::DdsTopicTable;
    auto p = participant();
    AltBase base(uri("late"), {}, {}, p);
    DdsTopicTable& table = DdsTopicTable::instance();
    const DdsTopicTable::Key key(p.get(), "late");
    auto first = base.createTopic();
    dds::Topic* const address = first.get();
    std::shared_ptr<dds::Topic> second;
    {
        // Holding the table's recursive mutex stops the releasing thread inside its deleter, after
        // the holders have already expired.
        std::unique_lock<std::recursive_mutex> lock(table.mutex);
        std::thread releasing([&] { first.reset(); });
        // Spins until the weak holder expires, which means the release has started and is now
        // blocked on the lock.
        while (!table.topics.at(key).holders.expired())
            std::this_thread::yield();
        // The release now waits for the lock; a lookup meanwhile deletes the
        // expired topic and lists a new one.
        table.topics.erase(key);
        // Imitates a lookup that lists the same Topic address again with a new holder, returned as
        // second.
        second = table.hold(key, address, p, base.logger);
        // Unlocking lets the late release go on; it must find an entry that is no longer its own
        // and leave the topic alone.
        lock.unlock();
        releasing.join();
    }
    EXPECT_EQ(p->lookup_topicdescription("late"), address);
    EXPECT_EQ(base.createTopic().get(), address);
    second.reset();
    // Only the holder listed last deletes the topic.
    EXPECT_EQ(p->lookup_topicdescription("late"), nullptr);
}

// A writer made outside the plug-in keeps the topic in use, so its deletion
// is refused; the topic stays the plug-in's and goes with its next last holder.
TEST_F(DdsBase, ATopicWhoseDeletionIsRefusedStaysListedAndGoesWithItsNextLastHolder) {
    // A DataWriter created directly on the participant keeps the topic in use, so the participant
    // refuses to delete it.
    auto p = participant();
    AltBase base(uri("refused"), {}, {}, p);
    auto topic = base.createTopic();
    dds::Topic* const address = topic.get();
    dds::Publisher* publisher = p->create_publisher(dds::PUBLISHER_QOS_DEFAULT);
    ASSERT_NE(publisher, nullptr);
    dds::DataWriter* writer = publisher->create_datawriter(address, dds::DATAWRITER_QOS_DEFAULT);
    ASSERT_NE(writer, nullptr);
    // The last holder goes while the writer still exists: the deletion is refused, and the topic
    // stays on the participant.
    topic.reset();
    EXPECT_EQ(p->lookup_topicdescription("refused"), address);

    // The table still lists the topic, so createTopic returns it again instead of failing on a
    // name that is already taken.
    auto again = base.createTopic();
    EXPECT_EQ(again.get(), address);
    ASSERT_EQ(publisher->delete_datawriter(writer), dds::RETCODE_OK);
    ASSERT_EQ(p->delete_publisher(publisher), dds::RETCODE_OK);
    // With the outside writer and publisher gone, this last release deletes the topic.
    again.reset();
    EXPECT_EQ(p->lookup_topicdescription("refused"), nullptr);
}

// The first base takes the name with the AltMeasurements type; the Az base asking for the same
// name must throw and log the type already there.
TEST_F(DdsBase, TopicOfAnotherTypeUnderTheNameIsRefused) {
    vek::qam::testing::LogCapture logs;
    auto p = participant();
    AltBase alt(uri("typed"), {}, {}, p);
    AzBase az(uri("typed"), {}, {}, p);
    auto topic = alt.createTopic();
    EXPECT_THROW(az.createTopic(), std::runtime_error);
    EXPECT_TRUE(logs.contains("zoc.qam.dds.internal", "has type generated::dds_::tamric::AltMeasurements"));
}

// Without a profile library, createPublisher returns a raw pointer that the caller deletes, while
// the subscriber's shared_ptr deletes it from the participant on release.
TEST_F(DdsBase, DefaultPathCreatesPublisherAndSubscriberThatAreDeletedAgain) {
    auto p = participant();
    AltBase base(uri("defaults"), {}, {}, p);
    dds::Publisher* publisher = base.createPublisher();
    ASSERT_NE(publisher, nullptr);
    EXPECT_EQ(p->delete_publisher(publisher), dds::RETCODE_OK);
    auto subscriber = base.createSubscriber();
    ASSERT_TRUE(subscriber);
    EXPECT_TRUE(p->contains_entity(subscriber->get_instance_handle()));
    // The handle is taken before the reset, because the pointer no longer reaches the entity
    // afterwards.
    const auto handle = subscriber->get_instance_handle();
    subscriber.reset();
    EXPECT_FALSE(p->contains_entity(handle));
}

// QoS profiles from an XML file that the properties name.
class DdsBaseProfiles : public DdsBase {
protected:
    // The pid keeps parallel processes from sharing the file. Profiles are named
    // "<library>::<entity>", and the bare "publisher" profile is the one an empty library selects.
    void SetUp() override {
        path = "/tmp/qam-dds-base-profiles-" + std::to_string(::getpid()) + ".xml";
        std::ofstream(path) << R"(<?xml version="1.0" encoding="UTF-8" ?>
<dds xmlns="http://www.eprosima.com">
  <profiles>
    <topic profile_name="lib::topic"><historyQos><kind>KEEP_LAST</kind><depth>7</depth></historyQos></topic>
    <publisher profile_name="lib::publisher"><qos><partition><names><name>from-lib</name></names></partition></qos></publisher>
    <subscriber profile_name="lib::subscriber"><qos><partition><names><name>from-lib</name></names></partition></qos></subscriber>
    <publisher profile_name="publisher"><qos><partition><names><name>empty-lib</name></names></partition></qos></publisher>
  </profiles>
</dds>
)";
    }
    // The file goes after each test, so no later test reads a stale profile.
    void TearDown() override { std::remove(path.c_str()); }
    vek::qam::Qam::Properties withLibrary(const std::string& library) const {
        return {{"dds.qos.profile.library", library}, {"dds.qos.profile.path", path}};
    }
    std::string path;
};

// With library "lib", depth 7 and the partition "from-lib" show that the lib:: profiles were
// applied. A library key that is present but empty still switches to profiles and picks the bare
// "publisher" profile, giving "empty-lib".
TEST_F(DdsBaseProfiles, PresentLibraryKeySelectsTheProfilesEvenWhenEmpty) {
    auto p = core->getDomainParticipant(uri("x"), withLibrary("lib"));
    AltBase base(uri("profiled"), {}, withLibrary("lib"), p);
    auto topic = base.createTopic();
    EXPECT_EQ(topic->get_qos().history().depth, 7);
    dds::Publisher* publisher = base.createPublisher();
    ASSERT_NE(publisher, nullptr);
    EXPECT_EQ(publisher->get_qos().partition().names(), std::vector<std::string>{"from-lib"});
    // The publisher is a raw pointer and is deleted here, while the temporary subscriber below is
    // released at the end of its statement.
    p->delete_publisher(publisher);
    EXPECT_EQ(base.createSubscriber()->get_qos().partition().names(), std::vector<std::string>{"from-lib"});

    AltBase emptyLibrary(uri("profiled"), {}, withLibrary(""), p);
    dds::Publisher* other = emptyLibrary.createPublisher();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->get_qos().partition().names(), std::vector<std::string>{"empty-lib"});
    p->delete_publisher(other);
}

// The file holds no "nolib" profiles, so each create call throws runtime_error naming
// "nolib::<entity>" and the URI, and logs the same text.
TEST_F(DdsBaseProfiles, MissingProfileFailsWithItsName) {
    vek::qam::testing::LogCapture logs;
    auto p = core->getDomainParticipant(uri("x"), withLibrary("nolib"));
    AltBase base(uri("missing"), {}, withLibrary("nolib"), p);
    const std::string u = uri("missing").string();
    const std::vector<std::pair<std::function<void()>, std::string>> cases{
        {[&] { base.createTopic(); }, "Failed to create topic with profile:nolib::topic Uri: " + u},
        {[&] { base.createPublisher(); }, "Failed to create publisher with profile:nolib::publisher Uri: " + u},
        {[&] { base.createSubscriber(); }, "Failed to create subscriber with profile:nolib::subscriber Uri: " + u},
    };
    for (const auto& [call, text] : cases) {
        try {
            call();
            ADD_FAILURE() << "no exception: " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
        EXPECT_TRUE(logs.contains("zoc.qam.dds.internal", text)) << text;
    }
}

}  // namespace
