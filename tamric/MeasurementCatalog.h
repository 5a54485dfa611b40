#pragma once
// The one table of the tamric measurement types and their fields. The abstract
// types, their type traits and every middleware binding (DDS sample types and
// type support, OPC UA node mapping, Python classes) are generated from it.
//
// TAMRIC_MEASUREMENTS(X) calls X(Type, FieldList) once per type, in ICD order;
// FieldList(F) calls, for every field in field order (the wire order of the DDS
// types and the node order of the OPC UA mapping),
//   F(Kind, FieldType, Accessor, field)
// with
//   Kind       U32, I32, DOUBLE, FLOAT or U8,
//   FieldType  the C++ type of the field: uint32_t, int32_t, double, float or
//              uint8_t,
//   Accessor   the field name with its first letter in upper case, which
//              follows get and set in the accessor names,
//   field      the field's name in the ICD and on the wire.
#include <cstdint>

// The two axis types share their fields but for the axis in the name.
#define TAMRIC_AXIS_FIELDS(F, axis)                                                                              \
    F(U32, uint32_t, HQT_Interface_##axis##_status_status, HQT_Interface_##axis##_status_status)                 \
    F(I32, int32_t, HQT_Interface_##axis##_status_error_code, HQT_Interface_##axis##_status_error_code)          \
    F(DOUBLE, double, HQT_Interface_##axis##_fast_status_pos_actual, HQT_Interface_##axis##_fast_status_pos_actual) \
    F(DOUBLE, double, HQT_Interface_##axis##_fast_status_pos_ideal, HQT_Interface_##axis##_fast_status_pos_ideal)   \
    F(FLOAT, float, HQT_Interface_##axis##_fast_status_vel_actual, HQT_Interface_##axis##_fast_status_vel_actual)   \
    F(FLOAT, float, HQT_Interface_##axis##_fast_status_vel_ref, HQT_Interface_##axis##_fast_status_vel_ref)         \
    F(DOUBLE, double, HQT_Interface_##axis##_commands_go_to_pos, HQT_Interface_##axis##_commands_go_to_pos)         \
    F(U8, uint8_t, HQT_Interface_##axis##_fast_commands_command_byte_0,                                          \
      HQT_Interface_##axis##_fast_commands_command_byte_0)

#define TAMRIC_ALTMEASUREMENTS_FIELDS(F) TAMRIC_AXIS_FIELDS(F, altAxis)
#define TAMRIC_AZMEASUREMENTS_FIELDS(F) TAMRIC_AXIS_FIELDS(F, azAxis)
#define TAMRIC_M5POSMEASUREMENTS_FIELDS(F) F(DOUBLE, double, Position, position)
#define TAMRIC_POWERMEASUREMENTS_FIELDS(F) F(DOUBLE, double, Power, power)
#define TAMRIC_M1CRMEASUREMENTS_FIELDS(F) F(DOUBLE, double, Position, position)
#define TAMRIC_FLMEASUREMENTS_FIELDS(F) F(DOUBLE, double, Pressure, pressure)
#define TAMRIC_AUXMEASUREMENTS_FIELDS(F) F(DOUBLE, double, Sensor, sensor)

#define TAMRIC_MEASUREMENTS(X)                                 \
    X(AltMeasurements, TAMRIC_ALTMEASUREMENTS_FIELDS)          \
    X(AzMeasurements, TAMRIC_AZMEASUREMENTS_FIELDS)            \
    X(M5PosMeasurements, TAMRIC_M5POSMEASUREMENTS_FIELDS)      \
    X(PowerMeasurements, TAMRIC_POWERMEASUREMENTS_FIELDS)      \
    X(M1CrMeasurements, TAMRIC_M1CRMEASUREMENTS_FIELDS)        \
    X(FlMeasurements, TAMRIC_FLMEASUREMENTS_FIELDS)            \
    X(AuxMeasurements, TAMRIC_AUXMEASUREMENTS_FIELDS)
