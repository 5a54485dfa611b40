#pragma once
// The vorel data types, their library and type names, and the list of the
// types that travel as YRK topics.
#include "vorel/VorelTypeTraits.h"
#include "vorel/yrk/VorelYrkDataTypes.h"
