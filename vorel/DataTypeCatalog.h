#pragma once
// The one table of the vorel data types and their fields. The abstract types,
// their YRK entities, type hashes, factory functions and type traits are
// generated from it.
//
// VOREL_DATA_TYPES(X) calls X(Type, FieldList, YrkTypeHash) once per type.
// YrkTypeHash is the fixed 32-bit constant that names the type in the header
// of every YRK publication; publishers write it and subscribers compare it.
// FieldList(F) calls, for every field in field order (the field-number order
// of its message),
//   F(Kind, FieldType, Accessor, field)
// with
//   Kind       DOUBLE, BOOL, STRING, ENUM or ENTITY,
//   FieldType  double, bool or string for the first three; the enumeration
//              (without namespace) for ENUM; the embedded type (without
//              namespace) for ENTITY: CommonSvParameters or PointingCorrection,
//   Accessor   the field name with its first letter capitalised, which follows
//              get and set in the accessor names,
//   field      the field's name in the message (its generated accessors).

#define VOREL_ALTAZ_FIELDS(F) F(DOUBLE, double, Alt, alt) F(DOUBLE, double, Az, az)

#define VOREL_RADEC_FIELDS(F) F(DOUBLE, double, Ra, ra) F(DOUBLE, double, Dec, dec)

#define VOREL_XY_FIELDS(F) F(DOUBLE, double, X, x) F(DOUBLE, double, Y, y)

#define VOREL_PRESETARGS_FIELDS(F)                                  \
    F(DOUBLE, double, Ra, ra)                                       \
    F(DOUBLE, double, Dec, dec)                                     \
    F(DOUBLE, double, Proper_motion_ra, proper_motion_ra)           \
    F(DOUBLE, double, Proper_motion_dec, proper_motion_dec)         \
    F(STRING, string, Epoch, epoch)                                 \
    F(DOUBLE, double, Parallax, parallax)                           \
    F(DOUBLE, double, Radvel, radvel)                               \
    F(DOUBLE, double, Rshift, rshift)                               \
    F(DOUBLE, double, Velocity_offset_ra, velocity_offset_ra)       \
    F(DOUBLE, double, Velocity_offset_dec, velocity_offset_dec)     \
    F(DOUBLE, double, Wavelength, wavelength)

#define VOREL_POINTINGCORRECTION_FIELDS(F) \
    F(DOUBLE, double, Poff_ra, poff_ra)    \
    F(DOUBLE, double, Poff_dec, poff_dec)  \
    F(DOUBLE, double, Pom_dalt, pom_dalt)  \
    F(DOUBLE, double, Pom_daz, pom_daz)    \
    F(DOUBLE, double, Obs_alt, obs_alt)    \
    F(DOUBLE, double, Obs_az, obs_az)      \
    F(DOUBLE, double, Pos_x, pos_x)        \
    F(DOUBLE, double, Pos_y, pos_y)

#define VOREL_SITEDATA_FIELDS(F)                                                  \
    F(DOUBLE, double, Air_temperature, air_temperature)                           \
    F(DOUBLE, double, Air_temperature_lapse_rate, air_temperature_lapse_rate)     \
    F(DOUBLE, double, Relative_humidity, relative_humidity)                       \
    F(DOUBLE, double, Ambient_pressure, ambient_pressure)                         \
    F(DOUBLE, double, Wind_speed, wind_speed)                                     \
    F(DOUBLE, double, Wind_direction, wind_direction)                             \
    F(DOUBLE, double, Seeing, seeing)                                             \
    F(DOUBLE, double, Moon_pos_alt, moon_pos_alt)                                 \
    F(DOUBLE, double, Moon_pos_az, moon_pos_az)                                   \
    F(DOUBLE, double, Moon_phase, moon_phase)                                     \
    F(DOUBLE, double, Moon_pos_ra, moon_pos_ra)                                   \
    F(DOUBLE, double, Moon_pos_dec, moon_pos_dec)                                 \
    F(DOUBLE, double, Moon_target_distance, moon_target_distance)

#define VOREL_AXISSV_FIELDS(F)                          \
    F(ENTITY, CommonSvParameters, Common, common)       \
    F(STRING, string, State, state)                     \
    F(DOUBLE, double, Angle, angle)                     \
    F(BOOL, bool, Parked, parked)                       \
    F(BOOL, bool, Inposition, inposition)               \
    F(BOOL, bool, Following, following)                 \
    F(BOOL, bool, Irtactive, irtactive)

#define VOREL_ALTSV_FIELDS(F) VOREL_AXISSV_FIELDS(F)
#define VOREL_AZSV_FIELDS(F) VOREL_AXISSV_FIELDS(F)

#define VOREL_ALTFORWARDCOMMANDPARAM_FIELDS(F) \
    F(ENUM, AltForwardCommandParamId, Tag, tag) F(DOUBLE, double, Value, value)

#define VOREL_AZFORWARDCOMMANDPARAM_FIELDS(F) \
    F(ENUM, AzForwardCommandParamId, Tag, tag) F(DOUBLE, double, Value, value)

#define VOREL_TRACKSV_FIELDS(F)                       \
    F(ENTITY, CommonSvParameters, Common, common)     \
    F(STRING, string, State, state)                   \
    F(DOUBLE, double, Target_alt, target_alt)         \
    F(DOUBLE, double, Target_az, target_az)           \
    F(DOUBLE, double, Current_alt, current_alt)       \
    F(DOUBLE, double, Current_az, current_az)

#define VOREL_TRACKTARGET_FIELDS(F)                     \
    F(ENTITY, CommonSvParameters, Common, common)       \
    F(DOUBLE, double, Ra_icrs, ra_icrs)                 \
    F(DOUBLE, double, Dec_icrs, dec_icrs)               \
    F(DOUBLE, double, Ra_cirs, ra_cirs)                 \
    F(DOUBLE, double, Dec_cirs, dec_cirs)               \
    F(BOOL, bool, Is_valid_ra_dec, is_valid_ra_dec)     \
    F(DOUBLE, double, Alt, alt)                         \
    F(DOUBLE, double, Az, az)                           \
    F(ENTITY, PointingCorrection, Correction, correction)

#define VOREL_M5POSSV_FIELDS(F) F(ENTITY, CommonSvParameters, Common, common) F(DOUBLE, double, Position, position)
#define VOREL_M1CRSV_FIELDS(F) F(ENTITY, CommonSvParameters, Common, common) F(DOUBLE, double, Position, position)
#define VOREL_POWERSV_FIELDS(F) F(ENTITY, CommonSvParameters, Common, common) F(DOUBLE, double, Power, power)
#define VOREL_FLSV_FIELDS(F) F(ENTITY, CommonSvParameters, Common, common) F(DOUBLE, double, Pressure, pressure)
#define VOREL_AUXSV_FIELDS(F) F(ENTITY, CommonSvParameters, Common, common) F(STRING, string, Value, value)

#define VOREL_DATA_TYPES(X)                                                     \
    X(AltAz, VOREL_ALTAZ_FIELDS, 0x9ee2e95fu)                                   \
    X(RaDec, VOREL_RADEC_FIELDS, 0xe65bcd1au)                                   \
    X(XY, VOREL_XY_FIELDS, 0xad4ff57fu)                                         \
    X(PresetArgs, VOREL_PRESETARGS_FIELDS, 0xfb140e10u)                         \
    X(PointingCorrection, VOREL_POINTINGCORRECTION_FIELDS, 0x91731b6bu)         \
    X(SiteData, VOREL_SITEDATA_FIELDS, 0x7ed09198u)                             \
    X(AltSv, VOREL_ALTSV_FIELDS, 0x6d1a3b6bu)                                   \
    X(AltForwardCommandParam, VOREL_ALTFORWARDCOMMANDPARAM_FIELDS, 0x758ebed3u) \
    X(AzSv, VOREL_AZSV_FIELDS, 0x81e17912u)                                     \
    X(AzForwardCommandParam, VOREL_AZFORWARDCOMMANDPARAM_FIELDS, 0x0642163du)   \
    X(TrackSv, VOREL_TRACKSV_FIELDS, 0xc873afecu)                               \
    X(TrackTarget, VOREL_TRACKTARGET_FIELDS, 0x2e0cbf36u)                       \
    X(M5PosSv, VOREL_M5POSSV_FIELDS, 0x2a4030f9u)                               \
    X(M1crSv, VOREL_M1CRSV_FIELDS, 0x34ca78fbu)                                 \
    X(PowerSv, VOREL_POWERSV_FIELDS, 0xbf4857acu)                               \
    X(FlSv, VOREL_FLSV_FIELDS, 0xf6449c9au)                                     \
    X(AuxSv, VOREL_AUXSV_FIELDS, 0x64732d35u)

// The ICD types of the embedded entities.
#define VOREL_ENTITY_TYPE_CommonSvParameters ::qelif::CommonSvParameters
#define VOREL_ENTITY_TYPE_PointingCorrection ::vorel::PointingCorrection

// Getter result and setter parameter of a field by its kind.
#define VOREL_GETTER_TYPE_DOUBLE(FieldType) double
#define VOREL_GETTER_TYPE_BOOL(FieldType) bool
#define VOREL_GETTER_TYPE_STRING(FieldType) std::string
#define VOREL_GETTER_TYPE_ENUM(FieldType) ::vorel::FieldType
#define VOREL_GETTER_TYPE_ENTITY(FieldType) std::shared_ptr<VOREL_ENTITY_TYPE_##FieldType>
#define VOREL_SETTER_TYPE_DOUBLE(FieldType) double
#define VOREL_SETTER_TYPE_BOOL(FieldType) bool
#define VOREL_SETTER_TYPE_STRING(FieldType) const std::string&
#define VOREL_SETTER_TYPE_ENUM(FieldType) ::vorel::FieldType
#define VOREL_SETTER_TYPE_ENTITY(FieldType) const std::shared_ptr<VOREL_ENTITY_TYPE_##FieldType>&
#define VOREL_GETTER_TYPE(Kind, FieldType) VOREL_GETTER_TYPE_##Kind(FieldType)
#define VOREL_SETTER_TYPE(Kind, FieldType) VOREL_SETTER_TYPE_##Kind(FieldType)

// VOREL_TAIL(, a, b): a, b. Turns a list whose items each start with a comma
// into a parameter or argument list.
#define VOREL_TAIL(...) VOREL_TAIL_I(__VA_ARGS__)
#define VOREL_TAIL_I(first, ...) __VA_ARGS__
