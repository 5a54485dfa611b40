// Wire form of the vorel messages: data messages, forward-command enumerations
// and the command envelopes.
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/stubs/common.h>
#include <gtest/gtest.h>

#include "Vorel.pb.h"

namespace {

using namespace generated::yrk::vorel;
using google::protobuf::Message;

// Checks the exact protobuf wire bytes of the generated vorel messages, and how the runtime treats
// required fields, out-of-range enumeration numbers, oneofs and the schema descriptors. Each
// EncodingCase pairs a builder, produced by make from a filler lambda, with the bytes that message
// must serialise to. The parameterised Encoding test serialises each message, compares the result
// in hex, then parses the expected bytes into a fresh instance and checks it round-trips. The
// other tests feed hand-built byte strings to ParseFromString or inspect descriptors. bytes
// truncates each int to a char, so only values 0 to 255 are meaningful.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// Upper-case digit pairs separated by single spaces, so a failed EXPECT_EQ prints a readable byte
// dump; {0x0A, 0x00} gives "0A 00", which the Runtime test compares literally, and empty input
// gives an empty string.
std::string hex(const std::string& data) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : data) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// One table row: name becomes the test-name suffix after sanitising, and build returns a new
// message on every call so each test run owns its instance.
struct EncodingCase {
    const char* name;
    std::function<std::unique_ptr<Message>()> build;
    std::string expected;
};

// M is given explicitly, so the generic lambdas in the table convert to std::function<void(M&)>;
// fill is captured by value so the returned builder outlives this call and hands back the concrete
// message as the base Message.
template <class M>
std::function<std::unique_ptr<Message>()> make(std::function<void(M&)> fill) {
    return [fill] {
        auto m = std::make_unique<M>();
        fill(*m);
        return std::unique_ptr<Message>(std::move(m));
    };
}

// Built once on first call and returned by reference, so ValuesIn reads from a vector that lives
// for the whole run. Cases that only call mutable_header() or mutable_data() mark those
// submessages present with no fields set, and present-but-empty submessages still appear on the
// wire as zero-length entries.
const std::vector<EncodingCase>& encodingCases() {
    static const std::vector<EncodingCase> cases = {
        {"AltAz", make<AltAz>([](auto& m) { m.set_alt(1.5); m.set_az(-2.0); }),
         bytes({0x09, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F, 0x11, 0, 0, 0, 0, 0, 0, 0, 0xC0})},
        {"AltForwardCommandParam",
         make<AltForwardCommandParam>([](auto& m) { m.set_tag(ALD_LG_WC_MOVE_VELOCITY); m.set_value(0.5); }),
         bytes({0x08, 0x01, 0x11, 0, 0, 0, 0, 0, 0, 0xE0, 0x3F})},
        {"AuxCmds_Request Light(true)",
         make<AuxCmds_Request>([](auto& m) { m.mutable_header(); m.mutable_data()->mutable_light()->set_value(true); }),
         bytes({0x0A, 0x00, 0x12, 0x04, 0x0A, 0x02, 0x08, 0x01})},
        {"AuxCmds_Request Light(false)",
         make<AuxCmds_Request>([](auto& m) { m.mutable_header(); m.mutable_data()->mutable_light()->set_value(false); }),
         bytes({0x0A, 0x00, 0x12, 0x04, 0x0A, 0x02, 0x08, 0x00})},
        {"AuxCmds_Request naming no method", make<AuxCmds_Request>([](auto& m) { m.mutable_header(); m.mutable_data(); }),
         bytes({0x0A, 0x00, 0x12, 0x00})},
        {"M5PosCmds_Call SetPosition(0.5)",
         make<M5PosCmds_Call>([](auto& m) { m.mutable_setposition()->set_position(0.5); }),
         bytes({0x12, 0x09, 0x09, 0, 0, 0, 0, 0, 0, 0xE0, 0x3F})},
        {"M5PosCmds_Call Move(\"1\")", make<M5PosCmds_Call>([](auto& m) { m.mutable_move()->set_position("1"); }),
         bytes({0x0A, 0x03, 0x0A, 0x01, 0x31})},
        {"FlCmds_Call SetFlow(\"abc\")", make<FlCmds_Call>([](auto& m) { m.mutable_setflow()->set_value("abc"); }),
         bytes({0x0A, 0x05, 0x0A, 0x03, 'a', 'b', 'c'})},
        {"FlCmds_Call SetAir(\"\")", make<FlCmds_Call>([](auto& m) { m.mutable_setair()->set_value(""); }),
         bytes({0x12, 0x02, 0x0A, 0x00})},
        {"PowerCmds_Call Power(\"on\")", make<PowerCmds_Call>([](auto& m) { m.mutable_power()->set_power("on"); }),
         bytes({0x0A, 0x04, 0x0A, 0x02, 'o', 'n'})},
        {"AltCmds_Request Reset", make<AltCmds_Request>([](auto& m) { m.mutable_header(); m.mutable_data()->mutable_reset(); }),
         bytes({0x0A, 0x00, 0x12, 0x02, 0x1A, 0x00})},
        {"AltCmds_Call InitEncoders", make<AltCmds_Call>([](auto& m) { m.mutable_initencoders(); }), bytes({0x32, 0x00})},
        {"AltCmds_Call ForwardCommand(first)",
         make<AltCmds_Call>([](auto& m) { m.mutable_forwardcommand()->set_command(ALD_LG_BC_ENABLE); }),
         bytes({0x0A, 0x02, 0x08, 0x00})},
        {"AltCmds_Call ForwardCommand(last)",
         make<AltCmds_Call>([](auto& m) { m.mutable_forwardcommand()->set_command(ALD_GR4_MOT_TP_BC_AUTO); }),
         bytes({0x0A, 0x02, 0x08, 0x1C})},
        {"AltCmds_Call SetForwardCommandParam", make<AltCmds_Call>([](auto& m) {
             // The param sits two levels below the call, so both enclosing levels are written with
             // their own length prefixes ahead of the param's fields.
             auto* p = m.mutable_setforwardcommandparam()->mutable_param();
             p->set_tag(ALD_LG_WC_MOVE_VELOCITY);
             p->set_value(0.5);
         }),
         bytes({0x12, 0x0D, 0x0A, 0x0B, 0x08, 0x01, 0x11, 0, 0, 0, 0, 0, 0, 0xE0, 0x3F})},
        {"AltCmds_Call Move(0.5)", make<AltCmds_Call>([](auto& m) { m.mutable_move()->set_presetargs(0.5); }),
         bytes({0x3A, 0x09, 0x09, 0, 0, 0, 0, 0, 0, 0xE0, 0x3F})},
        {"AltCmds_Call MoveVelocity(-1)", make<AltCmds_Call>([](auto& m) { m.mutable_movevelocity()->set_velocity(-1.0); }),
         bytes({0x42, 0x09, 0x09, 0, 0, 0, 0, 0, 0, 0xF0, 0xBF})},
        {"AltCmds_Return Move \"OK\"", make<AltCmds_Return>([](auto& m) { m.mutable_move()->set_retval("OK"); }),
         bytes({0x3A, 0x04, 0x0A, 0x02, 'O', 'K'})},
        {"AltCmds_Return Move \"\"", make<AltCmds_Return>([](auto& m) { m.mutable_move()->set_retval(""); }),
         bytes({0x3A, 0x02, 0x0A, 0x00})},
        {"AzCmds_Call ForwardCommand(last)",
         make<AzCmds_Call>([](auto& m) { m.mutable_forwardcommand()->set_command(AZD_GR8_MOT_TP_BC_AUTO); }),
         bytes({0x0A, 0x02, 0x08, 0x23})},
        {"AzCmds_Call Move(0.5)", make<AzCmds_Call>([](auto& m) { m.mutable_move()->set_position(0.5); }),
         bytes({0x3A, 0x09, 0x09, 0, 0, 0, 0, 0, 0, 0xE0, 0x3F})},
        {"TrackCmds_Call Stop", make<TrackCmds_Call>([](auto& m) { m.mutable_stop(); }), bytes({0x4A, 0x00})},
        {"TrackCmds_Call SetObservingWavelength(0.5)",
         make<TrackCmds_Call>([](auto& m) { m.mutable_setobservingwavelength()->set_wavelengthargs(0.5); }),
         bytes({0x42, 0x09, 0x09, 0, 0, 0, 0, 0, 0, 0xE0, 0x3F})},
        {"TrackCmds_Call SkyOffset", make<TrackCmds_Call>([](auto& m) {
             // Each mutable_ call creates its level, so offsetargs ends up nested inside skyoffset
             // inside the call.
             auto* a = m.mutable_skyoffset()->mutable_offsetargs();
             a->set_ra(1.0);
             a->set_dec(-2.0);
         }),
         bytes({0x1A, 0x14, 0x0A, 0x12, 0x09, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0x11, 0, 0, 0, 0, 0, 0, 0, 0xC0})},
        {"TrackCmds_Call SetTargetAltAz", make<TrackCmds_Call>([](auto& m) {
             auto* a = m.mutable_settargetaltaz()->mutable_tagetargs();
             a->set_alt(1.5);
             a->set_az(-2.0);
         }),
         bytes({0x2A, 0x14, 0x0A, 0x12, 0x09, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F, 0x11, 0, 0, 0, 0, 0, 0, 0, 0xC0})},
        {"TrackCmds_Return Preset \"OK\"", make<TrackCmds_Return>([](auto& m) { m.mutable_preset()->set_retval("OK"); }),
         bytes({0x0A, 0x04, 0x0A, 0x02, 'O', 'K'})},
        {"AuxCmds_Return Light \"OK\"", make<AuxCmds_Return>([](auto& m) { m.mutable_light()->set_retval("OK"); }),
         bytes({0x0A, 0x04, 0x0A, 0x02, 'O', 'K'})},
        {"AuxCmds_Reply with exception", make<AuxCmds_Reply>([](auto& m) {
             // A reply carrying both a header code and an exception description on the light
             // result; the case shows such a reply counts as complete and encodes like any other.
             m.mutable_header()->set_code(vek::qam::yrk::rr::COMPLETED);
             m.mutable_data()->mutable_light()->mutable_exqelexception()->set_description("x");
         }),
         bytes({0x0A, 0x02, 0x08, 0x00, 0x12, 0x07, 0x0A, 0x05, 0x12, 0x03, 0x0A, 0x01, 'x'})},
    };
    return cases;
}

// Empty fixture; each instantiation receives one EncodingCase as its parameter.
class Encoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(Encoding, SerialisesToTheGivenBytesAndParsesBack) {
    const auto& c = GetParam();
    auto message = c.build();
    // Checking completeness first makes a case with a missing required field fail here, instead of
    // inside SerializeToString, which the Runtime test shows throws on incomplete messages.
    ASSERT_TRUE(message->IsInitialized());
    std::string out;
    ASSERT_TRUE(message->SerializeToString(&out));
    // Hex strings are compared, not raw bytes, so a mismatch prints as a byte dump.
    EXPECT_EQ(hex(out), hex(c.expected));

    // New() gives an empty instance of the same concrete type, so the expected bytes are parsed
    // against the same schema without the test naming it.
    std::unique_ptr<Message> parsed(message->New());
    ASSERT_TRUE(parsed->ParseFromString(c.expected));
    // Reserialising the parsed message must reproduce the bytes exactly, field order included.
    EXPECT_EQ(parsed->SerializeAsString(), c.expected);
    // Equal text forms show the parsed message holds the same field values as the built one.
    EXPECT_EQ(parsed->DebugString(), message->DebugString());
}

INSTANTIATE_TEST_SUITE_P(Messages, Encoding, ::testing::ValuesIn(encodingCases()),
                         [](const auto& info) {
                             std::string name;
                             for (char ch : std::string(info.param.name))
                                 name.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
                             return name;
                         });

// parses is the expected return of ParseFromString, which is false whenever a required field
// anywhere in the tree is missing after parsing.
struct ParseCase {
    const char* name;
    std::function<std::unique_ptr<Message>()> make;
    std::string input;
    bool parses;
};

// Builder for a default instance, used where only parsing is tested.
template <class M>
std::function<std::unique_ptr<Message>()> empty() {
    return [] { return std::unique_ptr<Message>(std::make_unique<M>()); };
}

// Appends the double's eight bytes in host order; these match the wire's little-endian encoding on
// a little-endian machine.
std::string withDouble(std::string prefix, double value) {
    std::string raw(sizeof value, '\0');
    std::memcpy(raw.data(), &value, sizeof value);
    return prefix + raw;
}

// Covers missing top-level fields, missing nested arguments, and enumeration numbers outside their
// range, which do not fill a required field.
TEST(RequiredFields, ParseChecksTheWholeTree) {
    const std::vector<ParseCase> cases = {
        {"AltAz with alt only", empty<AltAz>(), withDouble(bytes({0x09}), 1.5), false},
        {"AltAz from no bytes", empty<AltAz>(), "", false},
        {"PresetArgs from no bytes", empty<PresetArgs>(), "", false},
        {"param tag outside its enumeration", empty<AltForwardCommandParam>(),
         withDouble(bytes({0x08, 0x02, 0x11}), 0.5), false},
        {"param tag in its enumeration", empty<AltForwardCommandParam>(), withDouble(bytes({0x08, 0x01, 0x11}), 0.5),
         true},
        {"ForwardCommand outside the enumeration", empty<AltCmds_Call>(), bytes({0x0A, 0x02, 0x08, 0x1D}), false},
        {"Az ForwardCommand outside the enumeration", empty<AzCmds_Call>(), bytes({0x0A, 0x02, 0x08, 0x24}), false},
        {"Move without its argument", empty<AltCmds_Call>(), bytes({0x3A, 0x00}), false},
        {"Reset", empty<AltCmds_Call>(), bytes({0x1A, 0x00}), true},
        {"request without header", empty<AuxCmds_Request>(), bytes({0x12, 0x04, 0x0A, 0x02, 0x08, 0x01}), false},
        {"request without data", empty<AuxCmds_Request>(), bytes({0x0A, 0x00}), false},
        {"request naming no method", empty<AuxCmds_Request>(), bytes({0x0A, 0x00, 0x12, 0x00}), true},
        {"reply without header", empty<FlCmds_Reply>(), bytes({0x12, 0x00}), false},
        {"reply header without code", empty<FlCmds_Reply>(), bytes({0x0A, 0x00}), false},
        {"reply with header alone", empty<FlCmds_Reply>(), bytes({0x0A, 0x02, 0x08, 0x07}), true},
        {"incomplete exception in a result", empty<FlCmds_Reply>(),
         bytes({0x0A, 0x02, 0x08, 0x00, 0x12, 0x04, 0x0A, 0x02, 0x12, 0x00}), false},
        {"SetObservingWavelength without argument", empty<TrackCmds_Call>(), bytes({0x42, 0x00}), false},
        {"Stop", empty<TrackCmds_Call>(), bytes({0x4A, 0x00}), true},
        {"Light without value", empty<AuxCmds_Call>(), bytes({0x0A, 0x00}), false},
    };
    // EXPECT rather than ASSERT, so every case runs; the streamed name identifies which one
    // failed.
    for (const auto& c : cases) {
        auto m = c.make();
        EXPECT_EQ(m->ParseFromString(c.input), c.parses) << c.name;
    }
}

// Every field of PresetArgs except epoch is set through SetDouble, so the loop relies on those
// fields being doubles and picks up new ones without edits.
TEST(RequiredFields, NestedValueMessageMustBeComplete) {
    TrackCmds_Preset_In in;
    auto* args = in.mutable_targetargs();
    for (int i = 0; i < PresetArgs::descriptor()->field_count(); ++i) {
        const auto* field = PresetArgs::descriptor()->field(i);
        if (field->name() == "epoch") continue;
        args->GetReflection()->SetDouble(args, field, 1.0);
    }
    // With epoch unset the nested args are incomplete, and that makes the enclosing In incomplete
    // too.
    EXPECT_FALSE(in.IsInitialized());
    // An empty string still counts as set: required means present, not non-empty.
    args->set_epoch("");
    EXPECT_TRUE(in.IsInitialized());
}

// A number outside the enumeration is kept among the unknown fields rather than in the field.
// Unknown fields are written after known ones, so reserialising puts the valid 5 first and the
// out-of-range number after it. 29 and 36 are one past the ranges that ValidityBounds checks.
TEST(UnknownValues, InvalidEnumerationNumberIsKeptAsUnknownField) {
    struct Case {
        std::function<std::unique_ptr<Message>()> make;
        std::string input;
        std::string reserialised;
    };
    const std::vector<Case> cases = {
        {empty<AltCmds_ForwardCommand_In>(), bytes({0x08, 0x1D, 0x08, 0x05}), bytes({0x08, 0x05, 0x08, 0x1D})},
        {empty<AzCmds_ForwardCommand_In>(), bytes({0x08, 0x24, 0x08, 0x05}), bytes({0x08, 0x05, 0x08, 0x24})},
    };
    for (const auto& c : cases) {
        auto m = c.make();
        ASSERT_TRUE(m->ParseFromString(c.input));
        EXPECT_EQ(hex(m->SerializeAsString()), hex(c.reserialised));
    }
    // The same pair wrapped as the call's forwardcommand: parsing succeeds because the in-range
    // number fills the required command, and that number is the one read back.
    AltCmds_Call call;
    ASSERT_TRUE(call.ParseFromString(bytes({0x0A, 0x04, 0x08, 0x1D, 0x08, 0x05})));
    EXPECT_EQ(call.forwardcommand().command(), ALD_LG_BC_GO_TO_SET_POS);
}

// Parsing a second oneof member clears the first, so request_case reports the later one. Repeating
// the same member merges the two, and the scalar inside takes the later value, 2.0 here.
TEST(Oneof, LastMemberInTheBytesWins) {
    AltCmds_Call call;
    ASSERT_TRUE(call.ParseFromString(bytes({0x1A, 0x00, 0x22, 0x00})));
    EXPECT_EQ(call.request_case(), AltCmds_Call::kEnable);
    TrackCmds_Call merged;
    ASSERT_TRUE(merged.ParseFromString(withDouble(bytes({0x42, 0x09, 0x09}), 1.0) +
                                       withDouble(bytes({0x42, 0x09, 0x09}), 2.0)));
    EXPECT_EQ(merged.setobservingwavelength().wavelengthargs(), 2.0);
}

// Each valid range ends one below the value count: 28 is valid and 29 is not for 29 Alt values,
// and 35 and 36 play the same roles for 36 Az values.
TEST(Enumerations, ValidityBounds) {
    EXPECT_TRUE(AltForwardCommandId_IsValid(28));
    EXPECT_FALSE(AltForwardCommandId_IsValid(29));
    EXPECT_FALSE(AltForwardCommandId_IsValid(-1));
    EXPECT_TRUE(AzForwardCommandId_IsValid(35));
    EXPECT_FALSE(AzForwardCommandId_IsValid(36));
    // Both parameter-id validators accept exactly 0 and 1 among the values tried.
    for (auto valid : {AltForwardCommandParamId_IsValid, AzForwardCommandParamId_IsValid}) {
        EXPECT_TRUE(valid(0));
        EXPECT_TRUE(valid(1));
        EXPECT_FALSE(valid(2));
        EXPECT_FALSE(valid(-1));
    }
    EXPECT_EQ(AltForwardCommandId_descriptor()->value_count(), 29);
    EXPECT_EQ(AzForwardCommandId_descriptor()->value_count(), 36);
}

// Pinning the name, package, dependency order, counts, the message at index 6 and the last message
// makes any reordering or addition in the schema fail this test.
TEST(Schema, FileHoldsEveryMessageInDeclarationOrder) {
    const auto* file = AltAz::descriptor()->file();
    EXPECT_EQ(file->name(), "Vorel.proto");
    EXPECT_EQ(file->package(), "generated.yrk.vorel");
    ASSERT_EQ(file->dependency_count(), 3);
    EXPECT_EQ(file->dependency(0)->name(), "yrk.proto");
    EXPECT_EQ(file->dependency(1)->name(), "qamTypes.proto");
    EXPECT_EQ(file->dependency(2)->name(), "Qelif.proto");
    EXPECT_EQ(file->message_type_count(), 107);
    EXPECT_EQ(file->enum_type_count(), 4);
    EXPECT_EQ(file->message_type(6)->name(), "AltSv");
    EXPECT_EQ(file->message_type(file->message_type_count() - 1)->name(), "AuxCmds_Reply");
}

// The entities rely on this behaviour of the runtime: the checked
// serialisation refuses an incomplete message, the partial one writes what is set.
TEST(Runtime, CheckedSerialisationRefusesIncompleteMessage) {
    // mutable_common() marks common present with nothing in it, leaving required fields unset; the
    // test expects the checked serialisation to surface that as FatalException, while the partial
    // one writes just the empty common entry.
    AltSv sv;
    sv.mutable_common();
    std::string out;
    EXPECT_THROW(sv.SerializeToString(&out), google::protobuf::FatalException);
    ASSERT_TRUE(sv.SerializePartialToString(&out));
    EXPECT_EQ(hex(out), "0A 00");
}

}  // namespace
