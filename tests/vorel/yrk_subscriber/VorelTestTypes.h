#pragma once
// The vorel data types and their type list, as the tests use them.
#include "vorel/yrk/VorelYrkTypeHashes.h"
