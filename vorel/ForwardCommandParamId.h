#pragma once
// Parameters of the forward commands of the altitude and azimuth axes. The
// numbers are those of the wire enumerations of the same names; tables as in
// ForwardCommandId.h.
#include <cstdint>

#include "vorel/ForwardCommandId.h"

#define VOREL_ALT_FORWARD_COMMAND_PARAM_IDS(X) \
    X(ALD_LG_WC_SET_POS, 0)                    \
    X(ALD_LG_WC_MOVE_VELOCITY, 1)

#define VOREL_AZ_FORWARD_COMMAND_PARAM_IDS(X) \
    X(AZD_LG_WC_SET_POS, 0)                   \
    X(AZD_LG_WC_MOVE_VELOCITY, 1)

namespace vorel {

enum AltForwardCommandParamId : std::uint32_t { VOREL_ALT_FORWARD_COMMAND_PARAM_IDS(VOREL_DECLARE_ENUMERATOR) };

enum AzForwardCommandParamId : std::uint32_t { VOREL_AZ_FORWARD_COMMAND_PARAM_IDS(VOREL_DECLARE_ENUMERATOR) };

}  // namespace vorel
