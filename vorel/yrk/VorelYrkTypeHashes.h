#pragma once
// YrkTypeHash<T> of every vorel data type, from the catalogue's table.
#include <cstdint>

#include "qam/ps/internal/YrkTypeHash.h"
#include "vorel/DataTypeCatalog.h"

namespace vorel {
#define VOREL_YRK_DECLARE_TYPE(Type, Fields, typeHash) class Type;
VOREL_DATA_TYPES(VOREL_YRK_DECLARE_TYPE)
#undef VOREL_YRK_DECLARE_TYPE
}  // namespace vorel

namespace vek::qam::ps::internal {
#define VOREL_YRK_TYPE_HASH(Type, Fields, typeHash)            \
    template <>                                                \
    struct YrkTypeHash<::vorel::Type> {                        \
        static constexpr std::uint32_t value = typeHash;       \
    };
VOREL_DATA_TYPES(VOREL_YRK_TYPE_HASH)
#undef VOREL_YRK_TYPE_HASH
}  // namespace vek::qam::ps::internal
