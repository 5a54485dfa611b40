#include "qam/DdsQam.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <vector>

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

using Participants = std::map<int, std::shared_ptr<dds::DomainParticipant>>;

// A core holds the participant of each domain it was asked for until the core
// goes or the process ends, whichever comes first: creating a participant
// costs discovery, and deleting one while Fast DDS's receive threads still
// pair its endpoints crashes. Entities hold it too, so it goes with the last
// of them and the core. At the process's end (an exit handler registered
// right after the first participant is made, so that it runs before the
// statics Fast DDS had made by then go) every core lets go of its
// participants; those no entity holds are deleted there, the others with the
// entity that a later exit handler or a static destructor releases.
struct HeldParticipants {
    std::mutex mutex;
    Participants participants;
};

// The cores of the process, for the exit handler. Never freed: cores may go
// during static destruction, after the handler ran.
//
// A child forked after the handler was registered inherits it with the
// participants, but none of Fast DDS's threads: deleting a participant there
// joins an event thread the child never had (a crash, and one that may leave
// the domain's shared-memory port lock held for every later participant on
// the machine). So the handler lets go only in the process that registered
// it; a forked child leaves what it inherited as it is.
struct LiveCores {
    std::mutex mutex;
    std::set<HeldParticipants*> cores;
    std::atomic<bool> ended{false};
    pid_t exitHandlerProcess = 0;

    static LiveCores& instance() {
        static LiveCores* live = new LiveCores;
        return *live;
    }

    static void registerExitHandler() {
        instance().exitHandlerProcess = ::getpid();
        std::atexit(letGoAtExit);
    }

    static void letGoAtExit() {
        LiveCores& live = instance();
        if (::getpid() != live.exitHandlerProcess)
            return;
        std::vector<Participants> released;  // deleted after the locks
        std::lock_guard<std::mutex> lock(live.mutex);
        live.ended = true;
        for (HeldParticipants* core : live.cores) {
            std::lock_guard<std::mutex> coreLock(core->mutex);
            released.push_back(std::move(core->participants));
            core->participants.clear();
        }
    }
};

}  // namespace

struct DdsQam::Impl : HeldParticipants {
    Impl() {
        LiveCores& live = LiveCores::instance();
        std::lock_guard<std::mutex> lock(live.mutex);
        live.cores.insert(this);
    }
    ~Impl() {
        LiveCores& live = LiveCores::instance();
        std::lock_guard<std::mutex> lock(live.mutex);
        live.cores.erase(this);
    }

    // Held so the factory outlives every participant made from it, also when
    // the last participant goes during static destruction.
    std::shared_ptr<dds::DomainParticipantFactory> factory = dds::DomainParticipantFactory::get_shared_instance();
    // Held while a participant is made, rather than the mutex the exit
    // handler takes: making one takes Fast DDS's locks, which an exit called
    // on a Fast DDS thread (from a listener) holds.
    std::mutex making;
    std::set<std::string> loadedProfileFiles;  // guarded by making
};

std::shared_ptr<DdsQam> DdsQam::create(Properties defaults) {
    return std::shared_ptr<DdsQam>(new DdsQam(std::move(defaults)));
}

DdsQam::DdsQam(Properties defaults) : Qam("dds", std::move(defaults)), impl_(std::make_unique<Impl>()) {}

DdsQam::~DdsQam() = default;

std::shared_ptr<dds::DomainParticipant> DdsQam::getDomainParticipant(const Uri& uri, const Properties& properties) {
    const int domain = DdsUriHelper::domainId(uri);
    std::lock_guard making(impl_->making);

    if (auto path = properties.find("dds.qos.profile.path");
        path != properties.end() && !impl_->loadedProfileFiles.count(path->second)) {
        const auto rc = impl_->factory->load_XML_profiles_file(path->second);
        if (rc != dds::RETCODE_OK)
            throw QamException("Failed to load DDS QoS profiles from " + path->second + " code:" + std::to_string(rc));
        impl_->loadedProfileFiles.insert(path->second);
    }

    {
        std::lock_guard lock(impl_->mutex);
        if (auto existing = impl_->participants.find(domain); existing != impl_->participants.end())
            return existing->second;
    }
    dds::DomainParticipant* raw = impl_->factory->create_participant(domain, dds::PARTICIPANT_QOS_DEFAULT);
    if (raw == nullptr)
        throw QamException("Failed to create a DDS domain participant for domain " + std::to_string(domain));
    static const bool exitHandlerRegistered = [] {
        LiveCores::registerExitHandler();
        return true;
    }();
    (void)exitHandlerRegistered;
    // Entities delete what they create, but a topic that one entity created and
    // another still used when the creator went stays behind; it goes here.
    std::shared_ptr<dds::DomainParticipant> participant(raw, [factory = impl_->factory](dds::DomainParticipant* p) {
        p->delete_contained_entities();
        factory->delete_participant(p);
    });
    // One made while the process ends goes with its last entity.
    std::lock_guard lock(impl_->mutex);
    if (!LiveCores::instance().ended)
        impl_->participants[domain] = participant;
    return participant;
}

void* DdsQam::callPubSubFactory(void* fn, const std::string& uri, const PsQosList& qos,
                                const Properties& properties) {
    auto self = std::static_pointer_cast<DdsQam>(shared_from_this());
    return reinterpret_cast<PubSubFactory>(fn)(self, Uri(uri), qos, properties);
}

}  // namespace vek::qam
