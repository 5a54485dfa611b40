#pragma once
// YrkTypeHash<T> of every vorel data type.
#include <cstdint>

#include "qam/ps/internal/YrkTypeHash.h"
#include "vorel/yrk/VorelYrkDataTypes.h"

namespace vorel {
#define VOREL_YRK_DECLARE_TYPE(Type, typeHash) class Type;
VOREL_YRK_DATA_TYPES(VOREL_YRK_DECLARE_TYPE)
#undef VOREL_YRK_DECLARE_TYPE
}  // namespace vorel

namespace vek::qam::ps::internal {
#define VOREL_YRK_TYPE_HASH(Type, typeHash)                    \
    template <>                                                \
    struct YrkTypeHash<::vorel::Type> {                        \
        static constexpr std::uint32_t value = typeHash;       \
    };
VOREL_YRK_DATA_TYPES(VOREL_YRK_TYPE_HASH)
#undef VOREL_YRK_TYPE_HASH
}  // namespace vek::qam::ps::internal
