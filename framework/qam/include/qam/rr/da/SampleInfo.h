#pragma once
// What a data-access read reports besides the value.
#include <cstdint>

#include "qam/Export.h"

namespace vek::qam::rr::da {

struct QAM_EXPORT SampleInfo {
    // False until a read delivered a value.
    bool valid = false;
    // Source time of the value read, seconds since the epoch.
    double sourceTimestamp = 0.0;
    // Counts the reads of the client that filled it, from 1.
    std::uint64_t sequenceNumber = 0;
};

}  // namespace vek::qam::rr::da
