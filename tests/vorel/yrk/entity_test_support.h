/*
 * Byte helpers and a protobuf filler for the data-entity tests. bytes and hex build and show exact
 * encodings, and fillAll builds a fully populated message through reflection as a reference
 * encoding.
 */
#pragma once
// Helpers of the data-entity tests.
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace entity_test {

// Each int becomes one char, so values should lie in 0..255; for example {0x0A, 0x00} gives a
// two-byte string whose second byte is zero.
inline std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// Upper-case hex, two digits per byte, separated by single spaces: "\x0A\x00" gives "0A 00" and an
// empty string gives "". Comparing hex strings makes a failing test print readable bytes.
inline std::string hex(const std::string& data) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : data) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Sets every field of message and of its embedded messages to a value that
// differs from field to field (enumerations: their last value).
inline void fillAll(google::protobuf::Message& message, int& counter) {
    using google::protobuf::FieldDescriptor;
    const auto* reflection = message.GetReflection();
    const auto* descriptor = message.GetDescriptor();
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const auto* field = descriptor->field(i);
        // counter grows before each field, embedded-message fields included, so numbering runs on
        // through nested messages: the first double gets 1.25, and a double after one embedded
        // double gets 3.25.
        ++counter;
        switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_DOUBLE: reflection->SetDouble(&message, field, counter + 0.25); break;
        case FieldDescriptor::CPPTYPE_BOOL: reflection->SetBool(&message, field, counter % 2 == 1); break;
        case FieldDescriptor::CPPTYPE_STRING: reflection->SetString(&message, field, "s" + std::to_string(counter)); break;
        case FieldDescriptor::CPPTYPE_ENUM: {
            const auto* type = field->enum_type();
            reflection->SetEnum(&message, field, type->value(type->value_count() - 1));
            break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE: fillAll(*reflection->MutableMessage(&message, field), counter); break;
        // Only the five handled kinds are expected, and any other field type stops the test with
        // an exception.
        default: throw std::logic_error("field type not used by the data messages");
        }
    }
}

}  // namespace entity_test
