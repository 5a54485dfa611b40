// Every YRK data entity's fromByteArray on bytes from another process: the
// first byte picks the type, the rest is the encoding. What decodes must
// survive a round trip through toByteArray, copy and clone unchanged.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "../vorel/yrk/entity_test_support.h"
#include "FuzzFrames.h"
#include "vorel/yrk/DataEntities.h"

namespace {

// Decodes the input into Impl and returns quietly on rejection. Accepted input must re-encode,
// decode again, and give equal bytes from a copy and a clone. Its zmq::message_t encoding must
// also match its string encoding. std::abort makes the fuzzer record the input.
template <class Impl, class T>
void check(const std::uint8_t* data, std::size_t size) {
    Impl entity;
    if (!entity.fromByteArray(data, size))
        return;
    std::string bytes;
    if (!entity.toByteArray(bytes))
        std::abort();
    Impl again;
    if (!again.fromByteArray(bytes))
        std::abort();
    Impl copied;
    copied.copy(again);
    std::unique_ptr<T> cloned = copied.clone();
    std::string copiedBytes, clonedBytes;
    // If clone returns another type, dynamic_cast on the reference throws std::bad_cast, which
    // also ends the run.
    if (!copied.toByteArray(copiedBytes) || !dynamic_cast<const Impl&>(*cloned).toByteArray(clonedBytes) ||
        copiedBytes != clonedBytes)
        std::abort();
    zmq::message_t frame;
    if (!again.toByteArray(frame) || frame.to_string() != bytes)
        std::abort();
}

using Check = void (*)(const std::uint8_t*, std::size_t);
// One check per vorel data type, in VOREL_DATA_TYPES order, with CommonSvParameters last. A
// check's position here is the selector value the seeds write.
const Check kChecks[] = {
#define FUZZ_CHECK(Type, Fields, typeHash) &check<vorel::yrk::Type##Impl, vorel::Type>,
    VOREL_DATA_TYPES(FUZZ_CHECK)
#undef FUZZ_CHECK
    &check<qelif::yrk::CommonSvParametersImpl, qelif::CommonSvParameters>,
};
constexpr std::size_t kTypes = sizeof kChecks / sizeof kChecks[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // The selector byte is taken modulo kTypes, so every byte value picks a type. For example,
    // with 5 types, byte 7 picks index 2.
    kChecks[data[0] % kTypes](data + 1, size - 1);
    return 0;
}

namespace fuzz {

// Every type filled through its own setters, whole and cut short.
std::vector<std::pair<std::string, std::string>> seeds() {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t index = 0;
    // Prefixes the running index as the selector, which matches kChecks because seeds are added in
    // the same order. It also adds a cut copy that keeps the selector and half the encoding.
    auto add = [&](const std::string& name, const auto& entity) {
        std::string bytes;
        entity.toByteArray(bytes);
        const std::string input = std::string(1, static_cast<char>(index++)) + bytes;
        out.emplace_back(name, input);
        out.emplace_back(name + "-cut", input.substr(0, 1 + bytes.size() / 2));
    };
// Encodes a default entity, parses it into the generated message and sets its fields with counter
// values. It then decodes the result back into the entity. Partial parse and serialize avoid
// failing on unset required fields.
#define FUZZ_SEED(Type, Fields, typeHash)                                    \
    {                                                                        \
        vorel::yrk::Type##Impl entity;                                       \
        std::string bytes;                                                   \
        entity.toByteArray(bytes);                                           \
        generated::yrk::vorel::Type message;                                 \
        message.ParsePartialFromString(bytes);                               \
        int counter = 0;                                                     \
        entity_test::fillAll(message, counter);                              \
        entity.fromByteArray(message.SerializePartialAsString());            \
        add(#Type, entity);                                                  \
    }
    VOREL_DATA_TYPES(FUZZ_SEED)
#undef FUZZ_SEED
    qelif::yrk::CommonSvParametersImpl common;
    // CommonSvParameters gets only its default-constructed encoding.
    add("CommonSvParameters", common);
    return out;
}

}  // namespace fuzz
