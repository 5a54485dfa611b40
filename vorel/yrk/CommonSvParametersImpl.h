#pragma once
// The YRK entity of the common status parameters: the sub-entity through which
// a status entity exposes its field common, or an owning entity made by clone.
#include "Qelif.pb.h"
#include "qelif/CommonSvParameters.h"
#include "vorel/yrk/DataEntityImpl.h"

#define QELIF_COMMONSVPARAMETERS_FIELDS(F)  \
    F(DOUBLE, double, Timestamp, timestamp) \
    F(BOOL, bool, Quality, quality)         \
    F(STRING, string, Display_value, display_value)

namespace qelif::yrk {

VOREL_YRK_DECLARE_ENTITY(qelif, CommonSvParameters, QELIF_COMMONSVPARAMETERS_FIELDS)

}  // namespace qelif::yrk
