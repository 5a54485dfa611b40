#include "qam/util/Uuid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace vek::qam::util {

std::string newUUID() {
    // One generator per thread, so threads draw UUIDs without sharing or locking a generator.
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

}  // namespace vek::qam::util
