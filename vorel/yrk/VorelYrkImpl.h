#pragma once
// The YRK binding of vorel.
#include "qelif/yrk/QelExceptionImpl.h"
#include "vorel/VorelTypeTraits.h"
#include "vorel/yrk/CommonSvParametersImpl.h"
#include "vorel/yrk/DataEntities.h"
