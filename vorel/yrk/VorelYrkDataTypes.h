#pragma once
// The seventeen vorel data types that travel as YRK topics, with the hash that
// identifies each type in every publication header. Code that is the same for
// every type is generated from this one list:
//
//   #define X(Type, typeHash) ...
//   VOREL_YRK_DATA_TYPES(X)
//   #undef X
#define VOREL_YRK_DATA_TYPES(X)                 \
    X(AltAz, 0x9ee2e95fu)                       \
    X(RaDec, 0xe65bcd1au)                       \
    X(XY, 0xad4ff57fu)                          \
    X(PresetArgs, 0xfb140e10u)                  \
    X(PointingCorrection, 0x91731b6bu)          \
    X(SiteData, 0x7ed09198u)                    \
    X(AltSv, 0x6d1a3b6bu)                       \
    X(AltForwardCommandParam, 0x758ebed3u)      \
    X(AzSv, 0x81e17912u)                        \
    X(AzForwardCommandParam, 0x0642163du)       \
    X(TrackSv, 0xc873afecu)                     \
    X(TrackTarget, 0x2e0cbf36u)                 \
    X(M5PosSv, 0x2a4030f9u)                     \
    X(M1crSv, 0x34ca78fbu)                      \
    X(PowerSv, 0xbf4857acu)                     \
    X(FlSv, 0xf6449c9au)                        \
    X(AuxSv, 0x64732d35u)
