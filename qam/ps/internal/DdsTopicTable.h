#pragma once
// The plug-in-wide table of the topics its entities made and hold, and the
// lock that makes a topic's lookup-or-create and its deletion one step each.
// A topic whose last holder has let go stays listed until its release has
// deleted it, so a lookup in between deletes it itself instead of finding it
// on the participant. The lock is recursive because a release may run while it
// is held (an allocation failure inside createTopic). Allocated once and never
// freed, so topics released during static destruction still find it.
//
// Every listing gets a generation number of its own, and a release names the
// generation it was handed out with, never the topic's address: a release that
// waited for the lock while another thread deleted the expired topic and made
// a new one (quite often at the same address) must not delete the new one.
// A topic the participant refuses to delete stays listed and is handed out
// again, so that its last holder tries once more.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

namespace vek::qam::ps::internal {

struct DdsTopicTable {
    using Topic = eprosima::fastdds::dds::Topic;
    using Participant = eprosima::fastdds::dds::DomainParticipant;
    using Key = std::pair<const Participant*, std::string>;

    // Where and how a refused deletion is logged: failure + " code:" + code,
    // on the logger of the entity that made the listing.
    struct DeletionLog {
        DeletionLog(log4cplus::Logger logger, std::string failure = "Failed to delete topic")
            : logger(std::move(logger)), failure(std::move(failure)) {}
        log4cplus::Logger logger;
        std::string failure;
    };

    struct Entry {
        std::weak_ptr<Topic> holders;
        Topic* topic;
        std::uint64_t generation;
        // Tells a refused topic of a participant that has gone (and took the
        // topic with it) from one of a new participant at the same address.
        std::weak_ptr<Participant> participant;
    };

    // Lists t under key as a new generation and hands it out; its last holder
    // deletes it through remove. Call with the lock held.
    std::shared_ptr<Topic> hold(const Key& key, Topic* t, std::shared_ptr<Participant> owner, DeletionLog log) {
        const std::uint64_t generation = ++lastGeneration;
        topics[key] = Entry{{}, t, generation, owner};
        std::shared_ptr<Topic> topic(t, [owner = std::move(owner), log, key, generation](Topic*) mutable {
            DdsTopicTable& table = instance();
            std::lock_guard<std::recursive_mutex> guard(table.mutex);
            table.remove(key, generation, *owner, log);
        });
        topics[key].holders = topic;
        return topic;
    }

    // Deletes the topic listed under key when it is still the listing of
    // generation. Returns false when the entry stays: the participant refused
    // the deletion. Call with the lock held.
    bool remove(const Key& key, std::uint64_t generation, Participant& owner, const DeletionLog& log) {
        const auto it = topics.find(key);
        if (it == topics.end() || it->second.generation != generation)
            return true;
        const auto rc = owner.delete_topic(it->second.topic);
        if (rc == eprosima::fastdds::dds::RETCODE_OK) {
            topics.erase(it);
            return true;
        }
        // Still in use by an entity made outside the plug-in: not an error.
        if (rc != eprosima::fastdds::dds::RETCODE_PRECONDITION_NOT_MET) {
            LOG4CPLUS_ERROR(log.logger, log.failure << " code:" << rc);
        }
        return false;
    }

    // For a listing of key that no entity holds any more: deletes its topic
    // now (its own release may still wait for the lock, or the participant
    // refused it before) and returns null; when the participant refuses again,
    // hands the topic out once more as a new listing. Call with the lock held.
    std::shared_ptr<Topic> reclaim(const Key& key, const std::shared_ptr<Participant>& owner,
                                   const DeletionLog& log) {
        const auto it = topics.find(key);
        if (it == topics.end())
            return nullptr;
        if (it->second.participant.lock() != owner) {
            topics.erase(it);
            return nullptr;
        }
        if (remove(key, it->second.generation, *owner, log))
            return nullptr;
        return hold(key, it->second.topic, owner, log);
    }

    static DdsTopicTable& instance() {
        static DdsTopicTable* table = new DdsTopicTable;
        return *table;
    }

    std::recursive_mutex mutex;
    std::map<Key, Entry> topics;
    std::uint64_t lastGeneration = 0;
};

}  // namespace vek::qam::ps::internal
