#pragma once
// What an OPC UA data entity adds to its ICD type: the conversion between its
// fields and one OPC UA data value per field, in field order (the order of the
// nodes the URI names), and copying from an entity of any middleware.
#include <cstddef>
#include <memory>

#include <open62541/types.h>

#include "qam/Export.h"
#include "qam/ps/DataEntity.h"

namespace vek::qam::ps {

class QAM_EXPORT OpcUaSerializer : public virtual DataEntityBase {
public:
    ~OpcUaSerializer() override = default;
    virtual std::size_t getDataValueCount() const = 0;
    // Sets every field from values[0..count); throws when a value does not hold
    // its field's type, leaving the fields before it set and the rest unchanged.
    virtual void setOpcUaDataValues(const UA_DataValue* values) = 0;
    // The entity's own array of values that view its fields (no copies): valid
    // while the entity lives, rebuilt by every call, the same address each time.
    virtual const UA_DataValue* getOpcUaDataValues() const = 0;
};

template <class T>
class QAM_EXPORT OpcUaDataEntity : public virtual DataEntity<T>, public virtual OpcUaSerializer {
public:
    ~OpcUaDataEntity() override = default;
    // Every field from other's getters; other may belong to any middleware.
    virtual void copy(const T& other) = 0;
};

}  // namespace vek::qam::ps

namespace vek::qam::icd::opcua {

// makeImpl() (a new, empty OPC UA entity of T) and isImpl(const T*), per type.
template <class T>
struct QamOpcUaTraits;

}  // namespace vek::qam::icd::opcua
