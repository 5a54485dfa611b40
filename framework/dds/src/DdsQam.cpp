#include "qam/DdsQam.h"

#include <map>
#include <mutex>
#include <set>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>

#include "qam/QamException.h"
#include "qam/ZocFactory.h"

namespace vek::qam {

namespace dds = eprosima::fastdds::dds;

namespace {

using PubSubFactory = void* (*)(const std::shared_ptr<DdsQam>&, const Uri&, const Qam::PsQosList&,
                                const Qam::Properties&);

// Makes "dds" known to ZocFactory as soon as this library is loaded.
const bool registered = [] {
    ZocFactory::registerMiddleware("dds", [] { return std::static_pointer_cast<Qam>(DdsQam::create()); });
    return true;
}();

}  // namespace

struct DdsQam::Impl {
    // Held so the factory outlives every participant made from it, also when
    // the last participant goes during static destruction.
    std::shared_ptr<dds::DomainParticipantFactory> factory = dds::DomainParticipantFactory::get_shared_instance();
    std::mutex mutex;
    std::map<int, std::weak_ptr<dds::DomainParticipant>> participants;
    std::set<std::string> loadedProfileFiles;
};

std::shared_ptr<DdsQam> DdsQam::create(Properties defaults) {
    return std::shared_ptr<DdsQam>(new DdsQam(std::move(defaults)));
}

DdsQam::DdsQam(Properties defaults) : Qam("dds", std::move(defaults)), impl_(std::make_unique<Impl>()) {}

DdsQam::~DdsQam() = default;

std::shared_ptr<dds::DomainParticipant> DdsQam::getDomainParticipant(const Uri& uri, const Properties& properties) {
    const int domain = DdsUriHelper::domainId(uri);
    std::lock_guard lock(impl_->mutex);

    if (auto path = properties.find("dds.qos.profile.path");
        path != properties.end() && !impl_->loadedProfileFiles.count(path->second)) {
        const auto rc = impl_->factory->load_XML_profiles_file(path->second);
        if (rc != dds::RETCODE_OK)
            throw QamException("Failed to load DDS QoS profiles from " + path->second + " code:" + std::to_string(rc));
        impl_->loadedProfileFiles.insert(path->second);
    }

    if (auto existing = impl_->participants[domain].lock())
        return existing;
    dds::DomainParticipant* raw = impl_->factory->create_participant(domain, dds::PARTICIPANT_QOS_DEFAULT);
    if (raw == nullptr)
        throw QamException("Failed to create a DDS domain participant for domain " + std::to_string(domain));
    // Entities delete what they create, but a topic that one entity created and
    // another still used when the creator went stays behind; it goes here.
    std::shared_ptr<dds::DomainParticipant> participant(raw, [factory = impl_->factory](dds::DomainParticipant* p) {
        p->delete_contained_entities();
        factory->delete_participant(p);
    });
    impl_->participants[domain] = participant;
    return participant;
}

void* DdsQam::callPubSubFactory(void* fn, const std::string& uri, const PsQosList& qos,
                                const Properties& properties) {
    auto self = std::static_pointer_cast<DdsQam>(shared_from_this());
    return reinterpret_cast<PubSubFactory>(fn)(self, Uri(uri), qos, properties);
}

}  // namespace vek::qam
