#pragma once
// Data-access clients: read and write one data entity of a remote store by
// request/reply. The entity is passed as its untyped root, so one client
// serves every ICD type; the client knows the concrete type from the entity.
#include <memory>
#include <string>

#include "qam/Export.h"
#include "qam/ps/DataEntity.h"
#include "qam/rr/ClientRrEntity.h"
#include "qam/rr/da/SampleInfo.h"

namespace vek::qam::rr::da {

class QAM_EXPORT DataAccess {
public:
    virtual ~DataAccess() = default;
    // A new, empty entity of the named type, owned by the caller, or null.
    virtual void* createDataEntity(const std::string& libraryName, const std::string& typeName) = 0;
    virtual void read(ps::DataEntityBase& entity, SampleInfo& info) = 0;
    virtual void write(ps::DataEntityBase& entity) = 0;
};

class QAM_EXPORT DataAccessSync : public virtual DataAccess, public virtual ClientRrEntity {
public:
    ~DataAccessSync() override = default;
};

}  // namespace vek::qam::rr::da
