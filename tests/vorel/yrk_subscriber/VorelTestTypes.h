#pragma once
// The vorel data types, their library and type names, and the catalogue table
// that lists them.
#include "vorel/DataTypeCatalog.h"
#include "vorel/VorelTypeTraits.h"
