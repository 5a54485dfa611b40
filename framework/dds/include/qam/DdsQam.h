#pragma once
// The DDS core: the Qam instance of the "dds" scheme, the DDS URI profile and
// the QoS profile names.
//
// URI profile:  dds://<domain>/<topic>
//   <domain>  the DDS domain id, a whole number 0 to 232 (the range for which
//             the RTPS well-known ports exist),
//   <topic>   the DDS topic name: the path without its leading '/'; it may
//             contain further '/' but not end with one.
// A URI with a domain but no topic (dds://7) is a DDS URI but not one of the
// publish/subscribe profile. Queries and fragments are refused.
//
// QoS profiles: when the properties hold "dds.qos.profile.library" (any value,
// an empty one included), entities take their QoS from the profiles named by
// getProfileNameByProfileType: "<library>::<kind>", or "<kind>" alone for an
// empty library, with <kind> one of topic, datawriter, publisher, datareader,
// subscriber. The profiles come from the XML file that the property
// "dds.qos.profile.path" names; getDomainParticipant loads each file once.
#include <memory>
#include <string>

#include "qam/Export.h"
#include "qam/Qam.h"
#include "qam/Uri.h"

namespace eprosima::fastdds::dds {
class DomainParticipant;
}

namespace vek::qam {

enum class ProfileType : int {
    TOPIC = 1,
    DATA_WRITER = 2,
    PUBLISHER = 3,
    DATA_READER = 4,
    SUBSCRIBER = 5,
};

// The profile name of an entity kind for these properties (see above).
// Throws QamException for a value outside the enumeration.
std::string getProfileNameByProfileType(ProfileType type, const Qam::Properties& properties);

class DdsUriHelper {
public:
    // Whether uri is a DDS URI (scheme and domain; see above). When it is not,
    // throws QamException naming the fault if throwOnError, else returns false.
    static bool checkUri(const Uri& uri, bool throwOnError);
    // Whether uri is a DDS URI that names a topic.
    static bool isPubSubUri(const Uri& uri);
    // The DDS topic name of uri; "" when it names none, or QamException if
    // throwOnError.
    static std::string topic(const Uri& uri, bool throwOnError);
    // The DDS domain id of a URI that checkUri accepts; QamException otherwise.
    static int domainId(const Uri& uri);
};

class QAM_EXPORT DdsQam : public Qam {
public:
    // A new core. ZocFactory creates one per process for the "dds" scheme;
    // tests create more to get participants that are not shared.
    static std::shared_ptr<DdsQam> create(Properties defaults = {});
    ~DdsQam() override;

    // The participant of the URI's domain, one per domain, held by this core
    // until the core goes or the process ends (exit handlers) and by every
    // entity made on it; deleted with everything it still contains when the
    // last of them lets go. Loads the XML profile file
    // of "dds.qos.profile.path" first when there is one. Throws QamException
    // for a URI checkUri refuses, an XML file Fast DDS cannot load, or a
    // participant Fast DDS cannot create.
    std::shared_ptr<eprosima::fastdds::dds::DomainParticipant> getDomainParticipant(const Uri& uri,
                                                                                     const Properties& properties);

protected:
    void* callPubSubFactory(void* fn, const std::string& uri, const PsQosList& qos,
                            const Properties& properties) override;

private:
    explicit DdsQam(Properties defaults);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vek::qam
