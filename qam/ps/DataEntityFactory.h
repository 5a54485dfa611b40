#pragma once
// Creates empty data entities of one ICD data type; the common root of the
// publisher and subscriber interfaces.
#include <memory>

#include "qam/Export.h"

namespace vek::qam::ps {

template <class T>
class QAM_EXPORT DataEntityFactory {
public:
    // A new, empty data entity of the type, owned by the caller.
    virtual std::shared_ptr<T> createDataEntity() = 0;
    virtual ~DataEntityFactory() = default;
};

}  // namespace vek::qam::ps
