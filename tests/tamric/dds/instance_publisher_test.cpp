// The instance publishers' own operations. No tamric type has a key, so an
// instance publisher of one is never made; a power measurement whose value
// serves as its key (a type of this test only) gets one registered, and a
// plain keyed reader on a participant of its own receives what it writes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <fastdds/dds/publisher/DataWriter.hpp>

#include "DdsTestSupport.h"
#include "RawDds.h"
#include "qam/DdsQam.h"
#include "qam/ps/DdsPublisherDelegator.h"
#include "qam/testing/DdsDomain.h"
#include "qam/testing/LogCapture.h"

namespace {

namespace dds = eprosima::fastdds::dds;
namespace rtps = eprosima::fastdds::rtps;
using namespace std::chrono_literals;
using PowerSample = generated::dds_::tamric::PowerMeasurements;

// A pub-sub type keyed on the power value: equal powers map to one instance handle and different
// powers to different ones, so an instance publisher can be registered for it.
class KeyedPowerPubSubType : public generated::dds_::tamric::PowerMeasurementsPubSubType {
public:
    // Declaring that keys are computed makes Fast DDS ask this type for each sample's instance
    // handle; the name keeps it apart from the plain power type.
    KeyedPowerPubSubType() {
        set_name("qam_test::KeyedPower");
        is_compute_key_provided = true;
    }
    // Keys from the wire go through a full deserialization; a payload that cannot be read yields
    // false rather than a handle.
    bool compute_key(rtps::SerializedPayload_t& payload, rtps::InstanceHandle_t& handle, bool force) override {
        PowerSample sample;
        return deserialize(payload, &sample) && compute_key(&sample, handle, force);
    }
    // The handle's first eight bytes are the double's bytes and the rest are zero, so 5.0 and 6.0
    // give different handles while any two samples of 5.0 share one.
    bool compute_key(const void* const data, rtps::InstanceHandle_t& handle, bool) override {
        const double power = static_cast<const PowerSample*>(data)->power;
        handle = rtps::InstanceHandle_t();
        std::memcpy(handle.value, &power, sizeof power);
        handle.value[15] = 1;  // never HANDLE_NIL, not even for 0
        return true;
    }
    // The type is the test's own: it has no type object to announce.
    void register_type_object_representation() override {}
};

// Swapping in the keyed pub-sub type is what lets the DDS publisher treat the tamric power type as
// keyed; the base constructors stay usable.
struct KeyedPower : generated::ddsimpl::tamric::PowerMeasurements {
    using PubSubType = KeyedPowerPubSubType;
    using generated::ddsimpl::tamric::PowerMeasurements::PowerMeasurements;
};

using T = tamric::PowerMeasurements;
using Owner = vek::qam::ps::DdsPublisher<T, KeyedPower>;
using Instance = vek::qam::ps::InstancePublisher<T>;

// Each test gets a fresh core, a publisher on the "keyed" topic, and a raw keyed reader on its own
// participant in the same domain.
class InstancePublishers : public ::testing::Test {
protected:
    // Reserved once for the suite, before any fixture exists, so the reader member below is built
    // with the reserved domain and not with 0.
    static void SetUpTestSuite() { domain = vek::qam::testing::reserveDdsDomainId(); }

    void SetUp() override {
        const vek::qam::Uri uri("dds://" + std::to_string(domain) + "/keyed");
        const vek::qam::Qam::Properties properties{{"dds.wait_for_ack.timeout_ms", "0"}};
        publisher.reset(vek::qam::ps::createDdsPublisher<T, KeyedPower>(core, uri, {}, properties));
        // The dynamic_cast to a reference throws if the created publisher is not this delegator;
        // through it the tests inspect the owner's list of instance publishers.
        owner = &*dynamic_cast<vek::qam::ps::DdsPublisherDelegator<T, KeyedPower>&>(*publisher).ddsPublisher;
    }

    // Entities come from the publisher itself, so they are of the type it can write.
    std::shared_ptr<T> value(double power) {
        auto v = publisher->createDataEntity();
        v->setPower(power);
        return v;
    }

    static inline int domain = 0;
    std::shared_ptr<vek::qam::DdsQam> core = vek::qam::DdsQam::create();
    std::unique_ptr<vek::qam::ps::Publisher<T>> publisher;
    Owner* owner = nullptr;
    raw_dds::Reader<PowerSample> reader{domain, "keyed", new KeyedPowerPubSubType()};
};

TEST_F(InstancePublishers, WriteTheirInstanceWithAndWithoutASourceTime) {
    std::unique_ptr<Instance> instance = publisher->createInstancePublisher(*value(5));
    // Creating an instance publisher adds it to its owner's list.
    EXPECT_EQ(owner->instancePublishers, std::list<Instance*>{instance.get()});
    EXPECT_EQ(instance->getQam(), core);

    // A new entity carries the registered key.
    auto entity = instance->createDataEntity();
    EXPECT_EQ(entity->getPower(), 5);
    // Waiting for the match first keeps the two samples from being written before the reader can
    // receive them.
    ASSERT_TRUE(tamric_dds_test::matchedAReader(
        *dynamic_cast<vek::qam::ps::InstanceDdsPublisher<T, KeyedPower>&>(*instance).writer));
    instance->publish(*entity, 0ms);
    // A source time of 1234.5 seconds splits into 1234 s and 500000000 ns, as checked below.
    instance->publish(1234.5, *entity, 0ms);
    const auto taken = reader.take(2);
    ASSERT_EQ(taken.size(), 2u);
    rtps::InstanceHandle_t key;
    // The expected handle is recomputed from a received sample, so both samples must belong to
    // that one instance.
    KeyedPowerPubSubType().compute_key(&taken[0].first, key, false);
    for (const auto& [sample, info] : taken) {
        EXPECT_EQ(sample.power, 5);
        EXPECT_EQ(info.instance_handle, key);
    }
    EXPECT_EQ(taken[1].second.source_timestamp, dds::Time_t(1234, 500000000));
}

TEST_F(InstancePublishers, RefuseWhatTheirInstanceCannotWrite) {
    std::unique_ptr<Instance> instance = publisher->createInstancePublisher(*value(5));
    struct Foreign : T {
        std::unique_ptr<T> clone() const override { return nullptr; }
        bool keyEquals(const T&) const override { return false; }
        std::unique_ptr<T> cloneKey() const override { return nullptr; }
        bool hasKey() const override { return false; }
        double getPower() const override { return 5; }
        void setPower(double) override {}
    } foreign;
    const std::string notDds = "Data type for instance or value is incorrect. Not a DDS supported type";
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string text;
        bool illegalState;
        std::string logged;  // empty: nothing
    };
    // Writing another key and writing a foreign type are illegal-state failures that also log; a
    // negative timeout throws a plain QamException and logs nothing.
    const std::vector<Case> cases{
        {"another key", [&] { instance->publish(*value(6), 0ms); }, "Publish failed code:4", true,
         "errMsg:Publish failed code:4"},
        {"another key, timed", [&] { instance->publish(1.0, *value(6), 0ms); }, "Publish failed code:4", true,
         "errMsg:Publish failed code:4"},
        {"negative timeout", [&] { instance->publish(*value(5), -1ms); }, "Negative timeout given to publish instance",
         false, ""},
        {"another middleware", [&] { instance->publish(foreign, 0ms); }, notDds, true, notDds},
    };
    for (const auto& c : cases) {
        // A capture per case, so each case sees only the lines its own call logged.
        vek::qam::testing::LogCapture logs;
        try {
            c.call();
            ADD_FAILURE() << "no exception: " << c.name;
        } catch (const vek::qam::QamException& e) {
            EXPECT_EQ(std::string(e.what()), c.text) << c.name;
            EXPECT_EQ(dynamic_cast<const vek::qam::IllegalStateException*>(&e) != nullptr, c.illegalState) << c.name;
        }
        if (c.logged.empty())
            EXPECT_TRUE(logs.lines().empty()) << c.name;
        else
            EXPECT_TRUE(logs.contains("zoc.qam.dds.publisher", c.logged)) << c.name;
    }
    // Nothing of it was written.
    EXPECT_TRUE(reader.take(1, 300ms).empty());
}

TEST_F(InstancePublishers, ClosedOnesRefuseTheirOperationsAndLeaveTheListOnlyWhenDestroyed) {
    std::unique_ptr<Instance> mine = publisher->createInstancePublisher(*value(5));
    std::unique_ptr<Instance> theOwners = publisher->createInstancePublisher(*value(7));
    auto five = value(5);
    mine->close();
    // Closing twice throws nothing.
    mine->close();
    publisher->close();  // closes what it listed
    // Both the one closed directly and the one closed through its owner must refuse the same way,
    // log, and still report their core.
    for (Instance* closed : {mine.get(), theOwners.get()}) {
        for (const auto& call : std::vector<std::function<void()>>{
                 [&] { closed->createDataEntity(); },
                 [&] { closed->publish(*five, 0ms); },
                 [&] { closed->publish(1.0, *five, 0ms); },
             }) {
            vek::qam::testing::LogCapture logs;
            try {
                call();
                ADD_FAILURE() << "no exception";
            } catch (const vek::qam::IllegalStateException& e) {
                EXPECT_EQ(std::string(e.what()), "InstancePublisher already closed");
            }
            EXPECT_TRUE(logs.contains("zoc.qam.dds.publisher", "InstancePublisher already closed"));
        }
        EXPECT_EQ(closed->getQam(), core);
    }
    // Closing leaves both in the list; only destroying an instance publisher removes it.
    EXPECT_EQ(owner->instancePublishers.size(), 2u);
    mine.reset();
    EXPECT_EQ(owner->instancePublishers, std::list<Instance*>{theOwners.get()});
}

}  // namespace
