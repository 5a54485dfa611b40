/*
 * Maps a DDS profile type to its QoS profile name, prefixed by the library named in the properties
 * when one is set.
 */
#include "qam/DdsQam.h"
#include "qam/QamException.h"

namespace vek::qam {

std::string getProfileNameByProfileType(ProfileType type, const Qam::Properties& properties) {
    const char* kind = nullptr;
    switch (type) {
        case ProfileType::TOPIC: kind = "topic"; break;
        case ProfileType::DATA_WRITER: kind = "datawriter"; break;
        case ProfileType::PUBLISHER: kind = "publisher"; break;
        case ProfileType::DATA_READER: kind = "datareader"; break;
        case ProfileType::SUBSCRIBER: kind = "subscriber"; break;
    }
    // A type value outside the listed cases, such as a cast integer, leaves kind null.
    if (kind == nullptr)
        throw QamException("Unknown DDS profile type " + std::to_string(static_cast<int>(type)));
    auto it = properties.find("dds.qos.profile.library");
    const std::string library = it == properties.end() ? std::string() : it->second;
    // With library "lib" and DATA_WRITER this gives "lib::datawriter"; an absent or empty library
    // gives "datawriter".
    return library.empty() ? std::string(kind) : library + "::" + kind;
}

}  // namespace vek::qam
