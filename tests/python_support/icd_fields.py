"""The fields of every data type of the two ICDs, written out by hand from the
ICDs themselves: (field name, field type) in field order. The catalogues the
bindings are generated from are checked against these tables, so a wrong row
of a catalogue cannot pass by being read back from the catalogue itself.

Accessors are "get"/"set" followed by the field name with its first letter in
upper case."""

_COMMON = ("common", "CommonSvParameters")
_AXIS_SV = [_COMMON, ("state", "string"), ("angle", "double"), ("parked", "bool"), ("inposition", "bool"),
            ("following", "bool"), ("irtactive", "bool")]

VOREL = {
    "AltAz": [("alt", "double"), ("az", "double")],
    "RaDec": [("ra", "double"), ("dec", "double")],
    "XY": [("x", "double"), ("y", "double")],
    "PresetArgs": [("ra", "double"), ("dec", "double"), ("proper_motion_ra", "double"),
                   ("proper_motion_dec", "double"), ("epoch", "string"), ("parallax", "double"),
                   ("radvel", "double"), ("rshift", "double"), ("velocity_offset_ra", "double"),
                   ("velocity_offset_dec", "double"), ("wavelength", "double")],
    "PointingCorrection": [("poff_ra", "double"), ("poff_dec", "double"), ("pom_dalt", "double"),
                           ("pom_daz", "double"), ("obs_alt", "double"), ("obs_az", "double"), ("pos_x", "double"),
                           ("pos_y", "double")],
    "SiteData": [("air_temperature", "double"), ("air_temperature_lapse_rate", "double"),
                 ("relative_humidity", "double"), ("ambient_pressure", "double"), ("wind_speed", "double"),
                 ("wind_direction", "double"), ("seeing", "double"), ("moon_pos_alt", "double"),
                 ("moon_pos_az", "double"), ("moon_phase", "double"), ("moon_pos_ra", "double"),
                 ("moon_pos_dec", "double"), ("moon_target_distance", "double")],
    "AltSv": _AXIS_SV,
    "AltForwardCommandParam": [("tag", "AltForwardCommandParamId"), ("value", "double")],
    "AzSv": _AXIS_SV,
    "AzForwardCommandParam": [("tag", "AzForwardCommandParamId"), ("value", "double")],
    "TrackSv": [_COMMON, ("state", "string"), ("target_alt", "double"), ("target_az", "double"),
                ("current_alt", "double"), ("current_az", "double")],
    "TrackTarget": [_COMMON, ("ra_icrs", "double"), ("dec_icrs", "double"), ("ra_cirs", "double"),
                    ("dec_cirs", "double"), ("is_valid_ra_dec", "bool"), ("alt", "double"), ("az", "double"),
                    ("correction", "PointingCorrection")],
    "M5PosSv": [_COMMON, ("position", "double")],
    "M1crSv": [_COMMON, ("position", "double")],
    "PowerSv": [_COMMON, ("power", "double")],
    "FlSv": [_COMMON, ("pressure", "double")],
    "AuxSv": [_COMMON, ("value", "string")],
}


def _axis(axis):
    prefix = "HQT_Interface_%s_" % axis
    return [(prefix + "status_status", "U32"), (prefix + "status_error_code", "I32"),
            (prefix + "fast_status_pos_actual", "DOUBLE"), (prefix + "fast_status_pos_ideal", "DOUBLE"),
            (prefix + "fast_status_vel_actual", "FLOAT"), (prefix + "fast_status_vel_ref", "FLOAT"),
            (prefix + "commands_go_to_pos", "DOUBLE"), (prefix + "fast_commands_command_byte_0", "U8")]


TAMRIC = {
    "AltMeasurements": _axis("altAxis"),
    "AzMeasurements": _axis("azAxis"),
    "M5PosMeasurements": [("position", "DOUBLE")],
    "PowerMeasurements": [("power", "DOUBLE")],
    "M1CrMeasurements": [("position", "DOUBLE")],
    "FlMeasurements": [("pressure", "DOUBLE")],
    "AuxMeasurements": [("sensor", "DOUBLE")],
}


def accessor(field):
    return field[0].upper() + field[1:]
