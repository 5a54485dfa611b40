/*
 * Defines the forward-command enumerations of the two axes from X-macro tables, so the same lists
 * of names and numbers can be expanded again wherever they are needed. Each table row becomes one
 * enumerator with an explicit value, and both enumerations have a 32-bit unsigned underlying type.
 * VOREL_DECLARE_ENUMERATOR stays defined after this file, and ForwardCommandParamId.h uses it for
 * the parameter enumerations.
 */
#pragma once
// Forward commands of the altitude and azimuth axes. The numbers are those of
// the wire enumerations of the same names; each table X(NAME, number) lists
// the enumerators in ascending order (the enumerations and their Python
// bindings are generated from it).
#include <cstdint>

// Holds 29 altitude commands numbered 0 to 28 with no gaps. Because the numbers are explicit,
// moving a row does not change any value, but changing a number changes which command that value
// means on the wire.
#define VOREL_ALT_FORWARD_COMMAND_IDS(X)     \
    X(ALD_LG_BC_ENABLE, 0)                   \
    X(ALD_LG_BC_DISABLE, 1)                  \
    X(ALD_LG_BC_MOVE_VELOCITY, 2)            \
    X(ALD_LG_BC_GO_TO_0_PARK_POS, 3)         \
    X(ALD_LG_BC_GO_TO_90_PARK_POS, 4)        \
    X(ALD_LG_BC_GO_TO_SET_POS, 5)            \
    X(ALD_LG_BC_FAST_CMD_ENABLE, 6)          \
    X(ALD_LG_BC_NRM_STP, 7)                  \
    X(ALD_LG_BC_FST_STP, 8)                  \
    X(ALD_LG_BC_SEQ_REF_SEARCH_STA, 9)       \
    X(ALD_LG_BC_SEQ_REF_SEARCH_SEQ_STP, 10)  \
    X(ALD_LG_BC_SEQ_PARK_0_LCK_STA, 11)      \
    X(ALD_LG_BC_SEQ_PARK_90_LCK_STA, 12)     \
    X(ALD_LG_BC_SEQ_PARK_LCK_STP, 13)        \
    X(ALB_BC_TEST_BRK_STA, 14)               \
    X(ALB_BC_TEST_BRK_STP, 15)               \
    X(ALP_BC_LCK_PIN_ENG, 16)                \
    X(ALP_BC_LCK_PIN_DENG, 17)               \
    X(ALP_BC_LCK_PIN_STP, 18)                \
    X(ALP_BC_LCK_PIN_A_TRIP_RST, 19)         \
    X(ALP_BC_LCK_PIN_B_TRIP_RST, 20)         \
    X(ALD_GR1_MOT_TP_BC_MAN, 21)             \
    X(ALD_GR1_MOT_TP_BC_AUTO, 22)            \
    X(ALD_GR2_MOT_TP_BC_MAN, 23)             \
    X(ALD_GR2_MOT_TP_BC_AUTO, 24)            \
    X(ALD_GR3_MOT_TP_BC_MAN, 25)             \
    X(ALD_GR3_MOT_TP_BC_AUTO, 26)            \
    X(ALD_GR4_MOT_TP_BC_MAN, 27)             \
    X(ALD_GR4_MOT_TP_BC_AUTO, 28)

// Holds 36 azimuth commands numbered 0 to 35. The same number names different commands in the two
// tables: 2 is ALD_LG_BC_MOVE_VELOCITY for altitude but AZD_LG_BC_ENABLE for azimuth, so values
// from the two enumerations must not be mixed.
#define VOREL_AZ_FORWARD_COMMAND_IDS(X)  \
    X(AZ_LG_BC_STR, 0)                   \
    X(AZ_LG_BC_STP, 1)                   \
    X(AZD_LG_BC_ENABLE, 2)               \
    X(AZD_LG_BC_DISABLE, 3)              \
    X(AZD_LG_BC_MOVE_VELOCITY, 4)        \
    X(AZD_LG_BC_GO_TO_PARK_POS, 5)       \
    X(AZD_LG_BC_GO_TO_SET_POS, 6)        \
    X(AZD_LG_BC_FAST_CMD_ENABLE, 7)      \
    X(AZD_LG_BC_NRM_STP, 8)              \
    X(AZD_LG_BC_FST_STP, 9)              \
    X(AZD_LG_BC_SEQ_REF_SEARCH_STA, 10)  \
    X(AZD_LG_BC_SEQ_REF_SEARCH_STP, 11)  \
    X(AZD_LG_BC_SEQ_PARK_LCK_STA, 12)    \
    X(AZD_LG_BC_SEQ_PARK_LCK_STP, 13)    \
    X(AZP_BC_LCK_PIN_ENG, 14)            \
    X(AZP_BC_LCK_PIN_DENG, 15)           \
    X(AZP_BC_LCK_PIN_STP, 16)            \
    X(AZP_BC_LCK_PIN_TRIP_RST, 17)       \
    X(AZB_BC_TEST_BRK_STA, 18)           \
    X(AZB_BC_TEST_BRK_STP, 19)           \
    X(AZD_GR1_MOT_TP_BC_MAN, 20)         \
    X(AZD_GR1_MOT_TP_BC_AUTO, 21)        \
    X(AZD_GR2_MOT_TP_BC_MAN, 22)         \
    X(AZD_GR2_MOT_TP_BC_AUTO, 23)        \
    X(AZD_GR3_MOT_TP_BC_MAN, 24)         \
    X(AZD_GR3_MOT_TP_BC_AUTO, 25)        \
    X(AZD_GR4_MOT_TP_BC_MAN, 26)         \
    X(AZD_GR4_MOT_TP_BC_AUTO, 27)        \
    X(AZD_GR5_MOT_TP_BC_MAN, 28)         \
    X(AZD_GR5_MOT_TP_BC_AUTO, 29)        \
    X(AZD_GR6_MOT_TP_BC_MAN, 30)         \
    X(AZD_GR6_MOT_TP_BC_AUTO, 31)        \
    X(AZD_GR7_MOT_TP_BC_MAN, 32)         \
    X(AZD_GR7_MOT_TP_BC_AUTO, 33)        \
    X(AZD_GR8_MOT_TP_BC_MAN, 34)         \
    X(AZD_GR8_MOT_TP_BC_AUTO, 35)

// Turns a row such as X(ALD_LG_BC_ENABLE, 0) into ALD_LG_BC_ENABLE = 0, and the trailing comma is
// allowed in an enumerator list.
#define VOREL_DECLARE_ENUMERATOR(Name, Number) Name = Number,

namespace vorel {

// The enumeration is unscoped, so its enumerators live directly in namespace vorel. Every
// enumerator name must therefore be unique across this enumeration and the other vorel
// enumerations.
enum AltForwardCommandId : std::uint32_t { VOREL_ALT_FORWARD_COMMAND_IDS(VOREL_DECLARE_ENUMERATOR) };

// Azimuth counterpart of the enumeration above; its AZ prefixes keep its names apart from the
// altitude ones in the shared namespace.
enum AzForwardCommandId : std::uint32_t { VOREL_AZ_FORWARD_COMMAND_IDS(VOREL_DECLARE_ENUMERATOR) };

}  // namespace vorel
