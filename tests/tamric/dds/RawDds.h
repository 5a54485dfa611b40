/*
 * Gives the tests a Fast DDS side built only from the wire layout. Endpoint creates a
 * DomainParticipant of its own, registers the given TopicDataType and creates one topic; Reader
 * and Writer each add one reliable, keep-all entity on top of it. AltTypeSupport and
 * SingleTypeSupport copy fixed fields to and from fixed byte offsets in the payload. They write
 * only the delimited XCDR2 form and read that form or XCDR1. A test builds a Reader or Writer with
 * a type support, waits for a match with waitForWriters or waitForReaders, then writes samples or
 * gathers them with take; destroying the endpoint deletes its entities and then its participant.
 */
#pragma once
// Plain Fast DDS on the test's side of the wire: a participant of its own
// with one reader or writer, and an AltMeasurements type support written here
// from the wire layout alone (XCDR2, delimited, little-endian), sharing no
// code with the plug-in. What the plug-in publishes must decode with it and
// what it writes must decode in the plug-in: the wire type is interoperable,
// not only self-consistent.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fastdds/dds/core/condition/WaitSet.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/rtps/common/SerializedPayload.hpp>

namespace raw_dds {

namespace dds = eprosima::fastdds::dds;

// The test's own idea of an AltMeasurements sample.
struct Alt {
    // serialize and deserialize place each field at an explicit byte offset, so the order of these
    // declarations does not shape the wire.
    uint32_t status = 0;
    int32_t errorCode = 0;
    double posActual = 0;
    double posIdeal = 0;
    float velActual = 0;
    float velRef = 0;
    double goToPos = 0;
    uint8_t commandByte = 0;
};

// Encodes XCDR2 by hand; decodes XCDR2 and XCDR1, little-endian.
class AltTypeSupport : public dds::TopicDataType {
public:
    explicit AltTypeSupport(const std::string& name = "generated::dds_::tamric::AltMeasurements") {
        // This name is the type name that Endpoint creates the topic with.
        set_name(name);
        // Upper bound on a serialized sample; serialize writes 49 bytes, which fits within it.
        max_serialized_type_size = 56;
        // The type is keyless: both compute_key overrides return false.
        is_compute_key_provided = false;
    }

    bool serialize(const void* const data, eprosima::fastdds::rtps::SerializedPayload_t& payload,
                   dds::DataRepresentationId_t) override {
        const Alt& a = *static_cast<const Alt*>(data);
        // The 49 bytes are 4 of encapsulation header, 4 of delimiter and 41 of members.
        if (payload.max_size < 49)
            return false;
        uint8_t* p = payload.data;
        const uint8_t header[4] = {0x00, 0x09, 0x00, 0x00};
        std::memcpy(p, header, 4);
        // The delimiter counts the member bytes that follow it: 49 - 8 = 41.
        const uint32_t delimiter = 41;
        std::memcpy(p + 4, &delimiter, 4);
        // Members sit at fixed offsets: status 8, errorCode 12, posActual 16, posIdeal 24,
        // velActual 32, velRef 36, goToPos 40 and commandByte 48. Because XCDR2 aligns doubles to
        // 4, no padding falls between them.
        std::memcpy(p + 8, &a.status, 4);
        std::memcpy(p + 12, &a.errorCode, 4);
        std::memcpy(p + 16, &a.posActual, 8);
        std::memcpy(p + 24, &a.posIdeal, 8);
        std::memcpy(p + 32, &a.velActual, 4);
        std::memcpy(p + 36, &a.velRef, 4);
        std::memcpy(p + 40, &a.goToPos, 8);
        p[48] = a.commandByte;
        payload.length = 49;
        payload.encapsulation = CDR_LE;
        return true;
    }

    bool deserialize(eprosima::fastdds::rtps::SerializedPayload_t& payload, void* data) override {
        Alt& a = *static_cast<Alt*>(data);
        const uint8_t* p = payload.data;
        // Fails on a payload shorter than the header or whose first header byte is non-zero.
        // Otherwise the second header byte picks the layout, and any value other than those
        // handled below fails.
        if (payload.length < 4 || p[0] != 0x00)
            return false;
        size_t at;
        if (p[1] == 0x09 || p[1] == 0x07) {  // D_CDR2_LE (or PLAIN_CDR2_LE): delimiter, 4-byte alignment
            // This needs the same 49 bytes that serialize writes. The delimiter is skipped, not
            // checked, and members are read from offset 8.
            if (payload.length < 49)
                return false;
            at = 8;
            std::memcpy(&a.status, p + at, 4);
            std::memcpy(&a.errorCode, p + at + 4, 4);
            std::memcpy(&a.posActual, p + at + 8, 8);
            std::memcpy(&a.posIdeal, p + at + 16, 8);
            std::memcpy(&a.velActual, p + at + 24, 4);
            std::memcpy(&a.velRef, p + at + 28, 4);
            std::memcpy(&a.goToPos, p + at + 32, 8);
            a.commandByte = p[at + 40];
            return true;
        }
        if (p[1] == 0x01) {  // CDR_LE: members aligned to their size from the header's end
            // XCDR1 has no delimiter, so members start at 4 and keep the same relative offsets as
            // in the XCDR2 branch, with doubles 8-aligned from the origin. Reading ends at 4 + 41
            // = 45 bytes.
            if (payload.length < 45)
                return false;
            at = 4;
            std::memcpy(&a.status, p + at, 4);
            std::memcpy(&a.errorCode, p + at + 4, 4);
            std::memcpy(&a.posActual, p + at + 8, 8);
            std::memcpy(&a.posIdeal, p + at + 16, 8);
            std::memcpy(&a.velActual, p + at + 24, 4);
            std::memcpy(&a.velRef, p + at + 28, 4);
            std::memcpy(&a.goToPos, p + at + 32, 8);
            a.commandByte = p[at + 40];
            return true;
        }
        return false;
    }

    // Every sample encodes to the same 49 bytes, whatever its values.
    uint32_t calculate_serialized_size(const void* const, dds::DataRepresentationId_t) override { return 49; }
    // create_data and delete_data must agree: every sample Fast DDS allocates for this type is an
    // Alt.
    void* create_data() override { return new Alt(); }
    void delete_data(void* data) override { delete static_cast<Alt*>(data); }
    bool compute_key(eprosima::fastdds::rtps::SerializedPayload_t&, eprosima::fastdds::rtps::InstanceHandle_t&,
                     bool) override {
        return false;
    }
    bool compute_key(const void* const, eprosima::fastdds::rtps::InstanceHandle_t&, bool) override { return false; }
    // Reported as bounded because every sample has the same fixed size.
    bool is_bounded() const override { return true; }
};

// The test's own idea of a single-value measurement sample.
struct Single {
    double value = 0;
};

// Encodes XCDR2 by hand; decodes XCDR2 and XCDR1, little-endian.
class SingleTypeSupport : public dds::TopicDataType {
public:
    explicit SingleTypeSupport(const std::string& name) {
        set_name(name);
        // Upper bound on a serialized sample; serialize writes 16 bytes, which fits within it.
        max_serialized_type_size = 20;
        is_compute_key_provided = false;
    }
    bool serialize(const void* const data, eprosima::fastdds::rtps::SerializedPayload_t& payload,
                   dds::DataRepresentationId_t) override {
        // The 16 bytes are 4 of header, 4 of delimiter holding 8, and the 8-byte double.
        if (payload.max_size < 16)
            return false;
        const uint8_t header[4] = {0x00, 0x09, 0x00, 0x00};
        const uint32_t delimiter = 8;
        std::memcpy(payload.data, header, 4);
        std::memcpy(payload.data + 4, &delimiter, 4);
        std::memcpy(payload.data + 8, &static_cast<const Single*>(data)->value, 8);
        payload.length = 16;
        payload.encapsulation = CDR_LE;
        return true;
    }
    bool deserialize(eprosima::fastdds::rtps::SerializedPayload_t& payload, void* data) override {
        const uint8_t* p = payload.data;
        // XCDR2 form: the double follows the header and delimiter, at offset 8.
        if (payload.length >= 16 && p[0] == 0 && (p[1] == 0x09 || p[1] == 0x07)) {
            std::memcpy(&static_cast<Single*>(data)->value, p + 8, 8);
            return true;
        }
        // XCDR1 form: there is no delimiter, so the double is at offset 4 and 12 bytes suffice.
        if (payload.length >= 12 && p[0] == 0 && p[1] == 0x01) {
            std::memcpy(&static_cast<Single*>(data)->value, p + 4, 8);
            return true;
        }
        return false;
    }
    uint32_t calculate_serialized_size(const void* const, dds::DataRepresentationId_t) override { return 16; }
    void* create_data() override { return new Single(); }
    void delete_data(void* data) override { delete static_cast<Single*>(data); }
    bool compute_key(eprosima::fastdds::rtps::SerializedPayload_t&, eprosima::fastdds::rtps::InstanceHandle_t&,
                     bool) override {
        return false;
    }
    bool compute_key(const void* const, eprosima::fastdds::rtps::InstanceHandle_t&, bool) override { return false; }
    bool is_bounded() const override { return true; }
};

// A participant of its own with a topic of the given type support.
class Endpoint {
public:
    // The type is registered with this participant before the topic is created, because
    // create_topic refers to it by its registered name. A failure in either step throws
    // runtime_error.
    Endpoint(int domain, const std::string& topicName, dds::TopicDataType* type) : typeSupport(type) {
        participant = dds::DomainParticipantFactory::get_instance()->create_participant(domain,
                                                                                         dds::PARTICIPANT_QOS_DEFAULT);
        if (participant == nullptr || typeSupport.register_type(participant) != dds::RETCODE_OK)
            throw std::runtime_error("raw participant");
        topic = participant->create_topic(topicName, typeSupport.get_type_name(), dds::TOPIC_QOS_DEFAULT);
        if (topic == nullptr)
            throw std::runtime_error("raw topic");
    }
    // Contained entities are deleted first, because Fast DDS will not delete a participant that
    // still has them.
    ~Endpoint() {
        participant->delete_contained_entities();
        dds::DomainParticipantFactory::get_instance()->delete_participant(participant);
    }
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // Destroyed only after the destructor body has deleted the participant, so the type outlives
    // every entity that uses it.
    dds::TypeSupport typeSupport;
    dds::DomainParticipant* participant = nullptr;
    dds::Topic* topic = nullptr;
};

// A reliable, keep-all reader that accepts both encodings and waits on a
// wait set for what it takes.
template <class Sample>
class Reader : public Endpoint {
public:
    Reader(int domain, const std::string& topicName, dds::TopicDataType* type) : Endpoint(domain, topicName, type) {
        dds::DataReaderQos qos;
        qos.reliability().kind = dds::RELIABLE_RELIABILITY_QOS;
        qos.history().kind = dds::KEEP_ALL_HISTORY_QOS;
        // Accepting both XCDR and XCDR2 lets a writer offering either representation match this
        // reader.
        qos.representation().m_value = {dds::XCDR_DATA_REPRESENTATION, dds::XCDR2_DATA_REPRESENTATION};
        subscriber = participant->create_subscriber(dds::SUBSCRIBER_QOS_DEFAULT);
        reader = subscriber->create_datareader(topic, qos);
        if (reader == nullptr)
            throw std::runtime_error("raw reader");
        // Only data-available wakes the wait set, so take sleeps until new samples arrive or its
        // wait times out.
        reader->get_statuscondition().set_enabled_statuses(dds::StatusMask::data_available());
        waitSet.attach_condition(reader->get_statuscondition());
    }

    // Waits (up to timeout) until count samples were taken in all.
    std::vector<std::pair<Sample, dds::SampleInfo>> take(size_t count,
                                                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::vector<std::pair<Sample, dds::SampleInfo>> taken;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Each pass drains every sample present, then waits at most 50 ms (0 s plus 50,000,000 ns)
        // so the deadline is checked again even when no data comes. The result can hold more than
        // count when a drain overshoots, and fewer on timeout.
        while (taken.size() < count && std::chrono::steady_clock::now() < deadline) {
            Sample sample;
            dds::SampleInfo info;
            while (reader->take_next_sample(&sample, &info) == dds::RETCODE_OK) {
                // Samples without valid data, such as instance state changes, are skipped and do
                // not count.
                if (info.valid_data)
                    taken.emplace_back(sample, info);
            }
            if (taken.size() >= count)
                break;
            dds::ConditionSeq active;
            waitSet.wait(active, dds::Duration_t(0, 50000000));
        }
        return taken;
    }

    // Waits (up to timeout) until the reader matched count writers.
    bool waitForWriters(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        dds::SubscriptionMatchedStatus status;
        // Polls the matched writer count every 10 ms; a count of 0 is met on the first check.
        while (std::chrono::steady_clock::now() < deadline) {
            reader->get_subscription_matched_status(status);
            if (status.current_count >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    dds::Subscriber* subscriber = nullptr;
    dds::DataReader* reader = nullptr;
    dds::WaitSet waitSet;
};

// A reliable, keep-all writer that writes XCDR2.
class Writer : public Endpoint {
public:
    Writer(int domain, const std::string& topicName, dds::TopicDataType* type) : Endpoint(domain, topicName, type) {
        dds::DataWriterQos qos;
        qos.reliability().kind = dds::RELIABLE_RELIABILITY_QOS;
        qos.history().kind = dds::KEEP_ALL_HISTORY_QOS;
        // Offers XCDR2 only, so this writer matches only readers that accept XCDR2.
        qos.representation().m_value = {dds::XCDR2_DATA_REPRESENTATION};
        publisher = participant->create_publisher(dds::PUBLISHER_QOS_DEFAULT);
        writer = publisher->create_datawriter(topic, qos);
        if (writer == nullptr)
            throw std::runtime_error("raw writer");
    }

    // Polls the matched reader count every 10 ms until it reaches count or the timeout passes, and
    // returns whether it got there.
    bool waitForReaders(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        dds::PublicationMatchedStatus status;
        while (std::chrono::steady_clock::now() < deadline) {
            writer->get_publication_matched_status(status);
            if (status.current_count >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    dds::Publisher* publisher = nullptr;
    dds::DataWriter* writer = nullptr;
};

}  // namespace raw_dds
