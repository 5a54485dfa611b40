#pragma once
// What an object owned through shared pointers (its own handles and the work
// in progress keep it, besides the application's object) offers to those that
// hold a plain reference to it: a weak reference to its life, to keep it for
// a call or to learn that it is gone.
#include <memory>

#include "qam/Export.h"

namespace vek::qam::ps {

class QAM_EXPORT SharedLifetime {
public:
    // Empty when no shared pointer owns the object.
    virtual std::weak_ptr<const void> lifetime() const = 0;

protected:
    ~SharedLifetime() = default;
};

}  // namespace vek::qam::ps
