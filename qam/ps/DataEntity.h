#pragma once
// The root of every ICD data type of every middleware.
#include <memory>

#include "qam/Export.h"

namespace vek::qam::ps {

class QAM_EXPORT DataEntityBase {
public:
    virtual ~DataEntityBase() = default;
};

// Every ICD data type T derives from DataEntity<T>.
template <class T>
class QAM_EXPORT DataEntity : public virtual DataEntityBase {
public:
    ~DataEntity() override = default;
    // A new entity of the same implementing class with the same values.
    virtual std::unique_ptr<T> clone() const = 0;
    // Whether other has the same key values (no ICD type has key fields).
    virtual bool keyEquals(const T& other) const = 0;
    // A new entity carrying only the key fields.
    virtual std::unique_ptr<T> cloneKey() const = 0;
    virtual bool hasKey() const = 0;
};

}  // namespace vek::qam::ps
