#pragma once
// The core's request/reply server, as applications and the Python modules see
// it: a service implementation is handed over with the library and type names
// of the interface it implements, and the middleware's plug-in (found by those
// names) wraps it in its dispatcher. The server keeps the implementation for
// as long as it serves it.
#include <memory>
#include <string>

#include "qam/Export.h"
#include "qam/rr/RrEntity.h"

namespace vek::qam::rr {

class QAM_EXPORT Server {
public:
    virtual ~Server() = default;
    // Throws when the plug-in refuses the implementation or the name is taken.
    virtual void registerService(const std::string& service, const std::shared_ptr<RrEntity>& entity,
                                 const std::string& libraryName, const std::string& typeName) = 0;
};

}  // namespace vek::qam::rr
