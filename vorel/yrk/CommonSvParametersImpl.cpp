/*
 * Defines the YRK entity of CommonSvParameters from its three-field table.
 */
#include "vorel/yrk/CommonSvParametersImpl.h"

#include "vorel/yrk/DataEntityImplDefinitions.h"

namespace qelif::yrk {

VOREL_YRK_DEFINE_ENTITY(qelif, CommonSvParameters, QELIF_COMMONSVPARAMETERS_FIELDS)

}  // namespace qelif::yrk
