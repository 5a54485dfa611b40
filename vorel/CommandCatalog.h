#pragma once
// The one table of the vorel command interfaces and their methods. Client and
// server code, interface declarations and tests are all generated from it.
//
// VOREL_COMMAND_INTERFACES(X) calls X(Interface, TypeHash, MethodList) once per
// interface; MethodList(Y) calls, for every method in slot order,
//   Y(Interface, N, Method, member, Kind, Type, field, fieldLower)
// with
//   N          the method's position (field number of its member in the call
//              and return messages),
//   member     the lower-case accessor name of that member,
//   Kind       NONE, VALUE (double, bool), STRING, ENUM or ENTITY,
//   Type       the argument type: double, bool, std::string, the enumeration or
//              the data type (without namespace); void for NONE,
//   field      the wire name of the input message's field (none for NONE),
//   fieldLower its lower-case accessor name.
#include <cstdint>

#define VOREL_ALTCMDS_METHODS(Y)                                                                          \
    Y(AltCmds, 1, ForwardCommand, forwardcommand, ENUM, AltForwardCommandId, command, command)             \
    Y(AltCmds, 2, SetForwardCommandParam, setforwardcommandparam, ENTITY, AltForwardCommandParam, param,  \
      param)                                                                                              \
    Y(AltCmds, 3, Reset, reset, NONE, void, none, none)                                                   \
    Y(AltCmds, 4, Enable, enable, NONE, void, none, none)                                                 \
    Y(AltCmds, 5, Disable, disable, NONE, void, none, none)                                               \
    Y(AltCmds, 6, InitEncoders, initencoders, NONE, void, none, none)                                     \
    Y(AltCmds, 7, Move, move, VALUE, double, presetArgs, presetargs)                                      \
    Y(AltCmds, 8, MoveVelocity, movevelocity, VALUE, double, velocity, velocity)

#define VOREL_AZCMDS_METHODS(Y)                                                                           \
    Y(AzCmds, 1, ForwardCommand, forwardcommand, ENUM, AzForwardCommandId, command, command)               \
    Y(AzCmds, 2, SetForwardCommandParam, setforwardcommandparam, ENTITY, AzForwardCommandParam, param,    \
      param)                                                                                              \
    Y(AzCmds, 3, Reset, reset, NONE, void, none, none)                                                    \
    Y(AzCmds, 4, Enable, enable, NONE, void, none, none)                                                  \
    Y(AzCmds, 5, Disable, disable, NONE, void, none, none)                                                \
    Y(AzCmds, 6, InitEncoders, initencoders, NONE, void, none, none)                                      \
    Y(AzCmds, 7, Move, move, VALUE, double, position, position)                                           \
    Y(AzCmds, 8, MoveVelocity, movevelocity, VALUE, double, velocity, velocity)

#define VOREL_TRACKCMDS_METHODS(Y)                                                                        \
    Y(TrackCmds, 1, Preset, preset, ENTITY, PresetArgs, targetArgs, targetargs)                           \
    Y(TrackCmds, 2, UpdateTarget, updatetarget, ENTITY, PresetArgs, targetArgs, targetargs)               \
    Y(TrackCmds, 3, SkyOffset, skyoffset, ENTITY, RaDec, offsetArgs, offsetargs)                          \
    Y(TrackCmds, 4, VelocityOffset, velocityoffset, ENTITY, RaDec, offsetArgs, offsetargs)                \
    Y(TrackCmds, 5, SetTargetAltAz, settargetaltaz, ENTITY, AltAz, tagetArgs, tagetargs)                  \
    Y(TrackCmds, 6, SetPointingPosition, setpointingposition, ENTITY, XY, positionArgs, positionargs)     \
    Y(TrackCmds, 7, SetPointingOffset, setpointingoffset, ENTITY, RaDec, offsetArgs, offsetargs)          \
    Y(TrackCmds, 8, SetObservingWavelength, setobservingwavelength, VALUE, double, wavelengthArgs,        \
      wavelengthargs)                                                                                     \
    Y(TrackCmds, 9, Stop, stop, NONE, void, none, none)

#define VOREL_M5POSCMDS_METHODS(Y)                                                                        \
    Y(M5PosCmds, 1, Move, move, STRING, std::string, position, position)                                  \
    Y(M5PosCmds, 2, SetPosition, setposition, VALUE, double, position, position)

#define VOREL_POWERCMDS_METHODS(Y) Y(PowerCmds, 1, Power, power, STRING, std::string, power, power)

#define VOREL_FLCMDS_METHODS(Y)                                                                           \
    Y(FlCmds, 1, SetFlow, setflow, STRING, std::string, value, value)                                     \
    Y(FlCmds, 2, SetAir, setair, STRING, std::string, value, value)

#define VOREL_AUXCMDS_METHODS(Y) Y(AuxCmds, 1, Light, light, VALUE, bool, value, value)

#define VOREL_COMMAND_INTERFACES(X)                     \
    X(AltCmds, 0x95cf857aU, VOREL_ALTCMDS_METHODS)      \
    X(AzCmds, 0x79ea3c74U, VOREL_AZCMDS_METHODS)        \
    X(TrackCmds, 0xfe6ba5feU, VOREL_TRACKCMDS_METHODS)  \
    X(M5PosCmds, 0x1ff5ed3dU, VOREL_M5POSCMDS_METHODS)  \
    X(PowerCmds, 0xe3c8e1bbU, VOREL_POWERCMDS_METHODS)  \
    X(FlCmds, 0xb4adcf5aU, VOREL_FLCMDS_METHODS)        \
    X(AuxCmds, 0xa23ac354U, VOREL_AUXCMDS_METHODS)

// Parameter declaration of a method by the kind of its argument.
#define VOREL_PARAM_NONE(Type, name)
#define VOREL_PARAM_VALUE(Type, name) Type name
#define VOREL_PARAM_STRING(Type, name) const std::string& name
#define VOREL_PARAM_ENUM(Type, name) ::vorel::Type name
#define VOREL_PARAM_ENTITY(Type, name) const std::shared_ptr<::vorel::Type>& name
#define VOREL_PARAM(Kind, Type, name) VOREL_PARAM_##Kind(Type, name)

// The argument itself, to forward it (nothing for NONE).
#define VOREL_ARG_NONE(name)
#define VOREL_ARG_VALUE(name) name
#define VOREL_ARG_STRING(name) name
#define VOREL_ARG_ENUM(name) name
#define VOREL_ARG_ENTITY(name) name
#define VOREL_ARG(Kind, name) VOREL_ARG_##Kind(name)

// Text of the exception thrown for an empty data-entity argument.
#define VOREL_NULL_ARGUMENT_TEXT(field) "Parameter " #field " is NULL"

namespace vorel::yrk {

// Interface type hashes carried in the header of every request.
#define VOREL_DECLARE_TYPE_HASH(I, Hash, Methods) inline constexpr std::uint32_t I##TypeHash = Hash;
VOREL_COMMAND_INTERFACES(VOREL_DECLARE_TYPE_HASH)
#undef VOREL_DECLARE_TYPE_HASH

}  // namespace vorel::yrk
