// The DDS core stand-in: its URI profile, profile names, the shared
// participant per domain and the loading of XML profile files.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>

#include "qam/DdsQam.h"
#include "qam/QamException.h"
#include "qam/ZocFactory.h"
#include "qam/testing/DdsDomain.h"

namespace {

using vek::qam::DdsUriHelper;
using vek::qam::ProfileType;
using vek::qam::Uri;

// Per these cases, a DDS URI needs a decimal domain from 0 to 232, no port and no query. A pub/sub
// URI also needs a non-empty topic with no trailing slash. The topic is extracted even from URIs
// that are rejected.
TEST(DdsUriProfile, TellsDdsUrisPubSubUrisAndTopics) {
    struct Case {
        std::string uri;
        bool dds;
        bool pubSub;
        std::string topic;
    };
    const std::vector<Case> cases{
        {"dds://0/AltMeasurements", true, true, "AltMeasurements"},
        {"dds://232/a/b", true, true, "a/b"},
        {"dds://7", true, false, ""},
        {"dds://7/", true, false, ""},
        {"dds://7/topic/", true, false, ""},
        {"dds://233/topic", false, false, "topic"},
        {"dds://-1/topic", false, false, "topic"},
        {"dds://seven/topic", false, false, "topic"},
        {"dds://7:80/topic", false, false, "topic"},
        {"dds://7/topic?x=1", false, false, "topic"},
        {"yrk://localhost:5/topic", false, false, "topic"},
    };
    for (const auto& c : cases) {
        const Uri uri(c.uri);
        // With false the check only answers. With true, exercised below for rejected URIs, it
        // throws QamException instead.
        EXPECT_EQ(DdsUriHelper::checkUri(uri, false), c.dds) << c.uri;
        EXPECT_EQ(DdsUriHelper::isPubSubUri(uri), c.pubSub) << c.uri;
        EXPECT_EQ(DdsUriHelper::topic(uri, false), c.topic) << c.uri;
        if (!c.dds) {
            EXPECT_THROW(DdsUriHelper::checkUri(uri, true), vek::qam::QamException) << c.uri;
        }
        if (c.topic.empty()) {
            // An empty topic throws only when the second argument is true.
            EXPECT_THROW(DdsUriHelper::topic(uri, true), vek::qam::QamException) << c.uri;
        }
    }
    EXPECT_EQ(DdsUriHelper::domainId(Uri("dds://42/t")), 42);
}

TEST(DdsProfileNames, JoinLibraryAndKindOrUseTheKindAlone) {
    // A non-empty library yields "library::kind", while an empty one yields the bare kind.
    const vek::qam::Qam::Properties lib{{"dds.qos.profile.library", "tamric"}};
    const vek::qam::Qam::Properties empty{{"dds.qos.profile.library", ""}};
    const std::vector<std::pair<ProfileType, std::string>> kinds{{ProfileType::TOPIC, "topic"},
                                                                 {ProfileType::DATA_WRITER, "datawriter"},
                                                                 {ProfileType::PUBLISHER, "publisher"},
                                                                 {ProfileType::DATA_READER, "datareader"},
                                                                 {ProfileType::SUBSCRIBER, "subscriber"}};
    for (const auto& [type, kind] : kinds) {
        EXPECT_EQ(vek::qam::getProfileNameByProfileType(type, lib), "tamric::" + kind);
        EXPECT_EQ(vek::qam::getProfileNameByProfileType(type, empty), kind);
    }
    // A value outside the five profile types throws rather than yielding a name.
    EXPECT_THROW(vek::qam::getProfileNameByProfileType(static_cast<ProfileType>(9), lib), vek::qam::QamException);
}

// The factory keys cores by scheme. A second dds URI with another domain and topic returns the
// same core.
TEST(DdsCore, ZocFactoryCreatesOneDdsCoreForTheScheme) {
    vek::qam::ZocFactory factory;
    auto qam = factory.getQam("dds://1/t");
    ASSERT_NE(std::dynamic_pointer_cast<vek::qam::DdsQam>(qam), nullptr);
    EXPECT_EQ(qam->getMiddleware(), "dds");
    EXPECT_EQ(factory.getQam("dds://2/u"), qam);
}

TEST(DdsCore, OneParticipantPerDomainWhileHeld) {
    // Reserved domain ids keep this test's participants apart from those of other tests.
    const int a = vek::qam::testing::reserveDdsDomainId();
    const int b = vek::qam::testing::reserveDdsDomainId();
    ASSERT_NE(a, b);
    auto core = vek::qam::DdsQam::create();
    // Two topics in one domain share a participant, while another domain gets its own.
    auto p1 = core->getDomainParticipant(Uri("dds://" + std::to_string(a) + "/x"), {});
    auto p2 = core->getDomainParticipant(Uri("dds://" + std::to_string(a) + "/y"), {});
    auto other = core->getDomainParticipant(Uri("dds://" + std::to_string(b) + "/x"), {});
    ASSERT_TRUE(p1);
    EXPECT_EQ(p1, p2);
    EXPECT_NE(p1, other);
    EXPECT_EQ(p1->get_domain_id(), static_cast<uint32_t>(a));
    EXPECT_EQ(other->get_domain_id(), static_cast<uint32_t>(b));

    // Another core has participants of its own.
    auto second = vek::qam::DdsQam::create();
    // Participants are per core: a second core in the same domain gets a different one.
    EXPECT_NE(second->getDomainParticipant(Uri("dds://" + std::to_string(a) + "/x"), {}), p1);

    // A participant left with entities in it goes with them.
    {
        auto* publisher = p1->create_publisher(eprosima::fastdds::dds::PUBLISHER_QOS_DEFAULT);
        ASSERT_NE(publisher, nullptr);
    }
    // With both holders released, the core still yields a participant for the domain.
    p1.reset();
    p2.reset();
    EXPECT_TRUE(core->getDomainParticipant(Uri("dds://" + std::to_string(a) + "/x"), {}));
    // A non-numeric domain makes getDomainParticipant throw.
    EXPECT_THROW(core->getDomainParticipant(Uri("dds://x/y"), {}), vek::qam::QamException);
}

// Creating a participant costs discovery, and deleting one under Fast DDS's
// receive threads crashes: a subscriber opened and closed round after round
// must keep finding the same one.
TEST(DdsCore, ADomainsParticipantOutlivesItsEntitiesAndGoesWithTheCoreAndTheLastHolder) {
    const int domain = vek::qam::testing::reserveDdsDomainId();
    const Uri uri("dds://" + std::to_string(domain) + "/x");
    auto core = vek::qam::DdsQam::create();
    // The weak_ptr observes the participant without keeping it alive.
    const std::weak_ptr<eprosima::fastdds::dds::DomainParticipant> made = core->getDomainParticipant(uri, {});
    EXPECT_FALSE(made.expired()) << "no entity holds it, but the core does";
    auto held = core->getDomainParticipant(uri, {});
    EXPECT_EQ(held, made.lock());
    // Releasing the core does not end a participant that a caller still holds.
    core.reset();
    EXPECT_FALSE(made.expired()) << "an entity still holds it";
    held.reset();
    EXPECT_TRUE(made.expired());
    // Once the last holder is gone, the factory finds no participant for the domain.
    EXPECT_EQ(eprosima::fastdds::dds::DomainParticipantFactory::get_instance()->lookup_participant(domain), nullptr);
}

// A profile path that cannot be read makes getDomainParticipant throw instead of returning a
// participant.
TEST(DdsCore, UnreadableProfileFileIsAnError) {
    auto core = vek::qam::DdsQam::create();
    const int a = vek::qam::testing::reserveDdsDomainId();
    EXPECT_THROW(core->getDomainParticipant(Uri("dds://" + std::to_string(a) + "/x"),
                                            {{"dds.qos.profile.path", "/nonexistent/profiles.xml"}}),
                 vek::qam::QamException);
}

}  // namespace
