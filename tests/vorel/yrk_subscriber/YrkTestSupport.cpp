/*
 * Builds sample messages of the vorel data types by name, using protobuf reflection over the
 * generated descriptor pool, so one generic filler and comparer covers every type. descriptorOf
 * resolves the name and a shared static DynamicMessageFactory supplies the prototype.
 * filledMessage fills every field recursively through fillFields and serializes the result.
 * sameMessage parses two byte strings into messages of the same type and compares them field by
 * field. uriOf, publisherProperties and eventually are small fixed helpers for addresses,
 * publisher settings and polling.
 */
#include "YrkTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

namespace yrktest {

namespace pb = google::protobuf;

std::string uriOf(int port, const std::string& topic) {
    return "yrk://127.0.0.1:" + std::to_string(port) + "/" + topic;
}

vek::qam::Qam::Properties publisherProperties() {
    // The 800 ms delay is passed as a string property.
    return {{"yrk.ps.slowJoinerDelayMs", "800"}};
}

namespace {

const pb::Descriptor& descriptorOf(const std::string& typeName) {
    // Names are looked up under the package prefix, so "AltAz" resolves to
    // "generated.yrk.vorel.AltAz". An unknown name throws std::runtime_error instead of returning
    // null.
    const auto* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName("generated.yrk.vorel." + typeName);
    if (d == nullptr) {
        throw std::runtime_error("no message " + typeName);
    }
    return *d;
}

pb::DynamicMessageFactory& messageFactory() {
    // Static, because the factory owns the prototypes it hands out. Those prototypes stay valid
    // for the rest of the process.
    static pb::DynamicMessageFactory factory(pb::DescriptorPool::generated_pool());
    return factory;
}

// Fills each field i with a value derived as seed * 100 + i + 1, so with seed 3 the first field
// gets 301 and the second 302. A repeated field gets two elements, v and v + 1.
void fillFields(pb::Message& message, int seed, int depth) {
    const auto* reflection = message.GetReflection();
    const auto* descriptor = message.GetDescriptor();
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const auto* field = descriptor->field(i);
        const int v = seed * 100 + i + 1;
        const int count = field->is_repeated() ? 2 : 1;
        for (int k = 0; k < count; ++k) {
            const int value = v + k;
            switch (field->cpp_type()) {
            case pb::FieldDescriptor::CPPTYPE_INT32:
                // Signed fields are negated, so a value of 301 is stored as -301, or -301 *
                // 1000003 for 64-bit fields. This exercises negative numbers on the wire.
                field->is_repeated() ? reflection->AddInt32(&message, field, -value)
                                     : reflection->SetInt32(&message, field, -value);
                break;
            case pb::FieldDescriptor::CPPTYPE_INT64:
                field->is_repeated() ? reflection->AddInt64(&message, field, -value * 1000003LL)
                                     : reflection->SetInt64(&message, field, -value * 1000003LL);
                break;
            case pb::FieldDescriptor::CPPTYPE_UINT32:
                field->is_repeated() ? reflection->AddUInt32(&message, field, value)
                                     : reflection->SetUInt32(&message, field, value);
                break;
            case pb::FieldDescriptor::CPPTYPE_UINT64:
                field->is_repeated() ? reflection->AddUInt64(&message, field, value * 1000003ULL)
                                     : reflection->SetUInt64(&message, field, value * 1000003ULL);
                break;
            case pb::FieldDescriptor::CPPTYPE_DOUBLE:
                field->is_repeated() ? reflection->AddDouble(&message, field, value + 0.25)
                                     : reflection->SetDouble(&message, field, value + 0.25);
                break;
            case pb::FieldDescriptor::CPPTYPE_FLOAT:
                field->is_repeated() ? reflection->AddFloat(&message, field, value + 0.5f)
                                     : reflection->SetFloat(&message, field, value + 0.5f);
                break;
            case pb::FieldDescriptor::CPPTYPE_BOOL:
                // True for even values: 301 gives false and 302 gives true.
                field->is_repeated() ? reflection->AddBool(&message, field, (value % 2) == 0)
                                     : reflection->SetBool(&message, field, (value % 2) == 0);
                break;
            case pb::FieldDescriptor::CPPTYPE_STRING:
                field->is_repeated() ? reflection->AddString(&message, field, "text " + std::to_string(value))
                                     : reflection->SetString(&message, field, "text " + std::to_string(value));
                break;
            case pb::FieldDescriptor::CPPTYPE_ENUM: {
                const auto* e = field->enum_type();
                // Picks the enum value by index value % value_count. For example, 301 with three
                // values gives index 1.
                const auto* chosen = e->value((value) % e->value_count());
                field->is_repeated() ? reflection->AddEnum(&message, field, chosen)
                                     : reflection->SetEnum(&message, field, chosen);
                break;
            }
            case pb::FieldDescriptor::CPPTYPE_MESSAGE:
                // Recursion stops at depth 4, which bounds self-referencing message types. Message
                // fields below that depth stay unset.
                if (depth < 4) {
                    pb::Message* sub = field->is_repeated() ? reflection->AddMessage(&message, field)
                                                            : reflection->MutableMessage(&message, field);
                    // A submessage's seed is its parent's value, so field values nested under 301
                    // start at 30101.
                    fillFields(*sub, value, depth + 1);
                }
                break;
            }
        }
    }
}

}  // namespace

std::string filledMessage(const std::string& typeName, int seed) {
    std::unique_ptr<pb::Message> message(messageFactory().GetPrototype(&descriptorOf(typeName))->New());
    fillFields(*message, seed, 0);
    // Unset required fields, such as those below the depth limit, throw here with protobuf's list
    // of what is missing.
    if (!message->IsInitialized()) {
        throw std::runtime_error("filled message of " + typeName + " lacks " + message->InitializationErrorString());
    }
    return message->SerializeAsString();
}

// report must not be null: it receives the parse error or the differences found. When either
// string fails to parse as the type, the function returns false without comparing.
bool sameMessage(const std::string& typeName, const std::string& a, const std::string& b, std::string* report) {
    const auto* prototype = messageFactory().GetPrototype(&descriptorOf(typeName));
    std::unique_ptr<pb::Message> ma(prototype->New());
    std::unique_ptr<pb::Message> mb(prototype->New());
    if (!ma->ParseFromString(a) || !mb->ParseFromString(b)) {
        *report = "not a message of " + typeName;
        return false;
    }
    pb::util::MessageDifferencer differencer;
    differencer.ReportDifferencesToString(report);
    return differencer.Compare(*ma, *mb);
}

// Probes first and checks the deadline only after, so even a zero timeout calls probe once.
// Between attempts it sleeps 20 ms.
bool eventually(const std::function<bool()>& probe, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (probe()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace yrktest
