#pragma once
// A data-access client without a remote store, for programs and tests that
// need one: entities are created through its Qam instance, and reads and
// writes are counted and remembered by the entity's type instead of being
// sent anywhere. A read fills the SampleInfo (valid, the time of the last
// write, its own sequence number) and leaves the entity's values alone.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "qam/rr/da/DataAccess.h"

namespace vek::qam::rr::da {

class QAM_EXPORT InMemoryDataAccess : public DataAccessSync {
public:
    explicit InMemoryDataAccess(std::shared_ptr<Qam> qam);
    ~InMemoryDataAccess() override;

    void* createDataEntity(const std::string& libraryName, const std::string& typeName) override;
    // Both throw IllegalStateException "DataAccess closed" after close().
    void read(ps::DataEntityBase& entity, SampleInfo& info) override;
    void write(ps::DataEntityBase& entity) override;

    std::shared_ptr<Qam> getQam() const override;
    void close() override;
    future<void> asyncConnect() override;
    ListenerRegistration registerConnectionListener(std::function<void(bool)> listener) override;

    std::uint64_t reads() const;
    std::uint64_t writes() const;
    // Demangled dynamic type of the entity of the last read or write ("" before).
    std::string lastEntityType() const;

private:
    void checkOpen() const;

    std::shared_ptr<Qam> qam_;
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::uint64_t reads_ = 0, writes_ = 0;
    double lastWriteTime_ = 0.0;
    std::string lastEntityType_;
};

}  // namespace vek::qam::rr::da
