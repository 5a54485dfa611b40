#pragma once
// Parameters of the forward commands of the altitude and azimuth axes. The
// numbers are those of the wire enumerations of the same names.
namespace vorel {

enum AltForwardCommandParamId : int {
    ALD_LG_WC_SET_POS = 0,
    ALD_LG_WC_MOVE_VELOCITY = 1,
};

enum AzForwardCommandParamId : int {
    AZD_LG_WC_SET_POS = 0,
    AZD_LG_WC_MOVE_VELOCITY = 1,
};

}  // namespace vorel
