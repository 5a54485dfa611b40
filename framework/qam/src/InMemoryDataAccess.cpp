/*
 * Counts reads and writes under one mutex and answers them from memory. A write stamps the
 * wall-clock time, a read reports that time back in the SampleInfo, and both record the entity's
 * demangled type. close() only sets a flag, which later calls to read, write and createDataEntity
 * reject. Connecting succeeds at once, and a registered listener is dropped without being called.
 */
#include "qam/rr/da/InMemoryDataAccess.h"

#include <chrono>
#include <typeinfo>

#include <boost/core/demangle.hpp>

#include "qam/Qam.h"
#include "qam/QamException.h"

namespace vek::qam::rr::da {

InMemoryDataAccess::InMemoryDataAccess(std::shared_ptr<Qam> qam) : qam_(std::move(qam)) {
    if (!qam_)
        throw QamException("InMemoryDataAccess needs a Qam instance");
}

InMemoryDataAccess::~InMemoryDataAccess() = default;

void InMemoryDataAccess::checkOpen() const {
    if (closed_)
        throw IllegalStateException("DataAccess closed");
}

// The lock covers only the closed check, so the Qam call runs without holding it.
void* InMemoryDataAccess::createDataEntity(const std::string& libraryName, const std::string& typeName) {
    {
        std::lock_guard lock(mutex_);
        checkOpen();
    }
    return qam_->createDataEntity(libraryName, typeName);
}

void InMemoryDataAccess::read(ps::DataEntityBase& entity, SampleInfo& info) {
    std::lock_guard lock(mutex_);
    checkOpen();
    ++reads_;
    lastEntityType_ = boost::core::demangle(typeid(entity).name());
    // valid turns true once any write has happened on this client, whatever the entity. For
    // example, a first read before any write gives valid false, time 0 and sequence 1.
    info.valid = writes_ != 0;
    info.sourceTimestamp = lastWriteTime_;
    info.sequenceNumber = reads_;
}

void InMemoryDataAccess::write(ps::DataEntityBase& entity) {
    std::lock_guard lock(mutex_);
    checkOpen();
    ++writes_;
    lastEntityType_ = boost::core::demangle(typeid(entity).name());
    // Stored as seconds since the epoch in a double, the unit SampleInfo::sourceTimestamp uses.
    lastWriteTime_ = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::shared_ptr<Qam> InMemoryDataAccess::getQam() const { return qam_; }

void InMemoryDataAccess::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

// The future is ready when it is returned, since there is nothing to connect to.
future<void> InMemoryDataAccess::asyncConnect() {
    boost::promise<void> connected;
    connected.set_value();
    return connected.get_future();
}

ListenerRegistration InMemoryDataAccess::registerConnectionListener(std::function<void(bool)>) {
    return ListenerRegistration();
}

std::uint64_t InMemoryDataAccess::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

std::uint64_t InMemoryDataAccess::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

std::string InMemoryDataAccess::lastEntityType() const {
    std::lock_guard lock(mutex_);
    return lastEntityType_;
}

}  // namespace vek::qam::rr::da
