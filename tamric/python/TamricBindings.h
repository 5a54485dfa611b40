#pragma once
// The Python classes of the tamric measurement types, generated from the
// measurement catalogue: MeasurementFields<T> names a type, gives its place
// in the catalogue and registers its field accessors; bindMeasurement<T>
// registers the type's eight classes through the template shared with every
// ICD module. Each bind_Tamric_NNNN is a translation unit of its own that
// instantiates one type, NNNN being the type's place in the catalogue (the
// order in which the module entry calls them).
#include "qam/python/DataTypeBinding.h"
#include "tamric/MeasurementCatalog.h"
#include "tamric/Measurements.h"
#include "tamric/TamricTypeTraits.h"

namespace tamric::python {

enum CataloguePosition : int {
#define TAMRIC_PY_POSITION(Type, Fields) Type##Position,
    TAMRIC_MEASUREMENTS(TAMRIC_PY_POSITION)
#undef TAMRIC_PY_POSITION
};

template <class T>
struct MeasurementFields;

#define TAMRIC_PY_DEF_FIELD(Kind, FieldType, Accessor, field) QAM_PY_DEF_FIELD(Kind, cls, Entity, Accessor, field);
#define TAMRIC_PY_MEASUREMENT_FIELDS(Type, Fields)                \
    template <>                                                   \
    struct MeasurementFields<::tamric::Type> {                    \
        static constexpr const char* name = #Type;                \
        static constexpr int number = Type##Position + 1;         \
        template <class Cls>                                      \
        static void def(Cls& cls) {                               \
            using Entity = ::tamric::Type;                        \
            Fields(TAMRIC_PY_DEF_FIELD)                           \
        }                                                         \
    };
TAMRIC_MEASUREMENTS(TAMRIC_PY_MEASUREMENT_FIELDS)
#undef TAMRIC_PY_MEASUREMENT_FIELDS
#undef TAMRIC_PY_DEF_FIELD

template <class T>
void bindMeasurement(pybind11::module_ m) {
    vek::qam::bindings::ps::bindDataType<T, MeasurementFields<T>>(std::move(m), MeasurementFields<T>::name);
}

}  // namespace tamric::python

// TAMRIC_PY_BIND(NNNN, Type): the bind function of one measurement type; the
// number must be the type's place in the catalogue.
#define TAMRIC_PY_BIND(Number, Type)                                                             \
    static_assert(::tamric::python::MeasurementFields<::tamric::Type>::number == 1##Number - 10000, \
                  "bind_Tamric_" #Number " must bind the catalogue's type number " #Number);      \
    void bind_Tamric_##Number(pybind11::module_ m) {                                             \
        ::tamric::python::bindMeasurement<::tamric::Type>(std::move(m));                         \
    }

void bind_Tamric_0001(pybind11::module_ m);
void bind_Tamric_0002(pybind11::module_ m);
void bind_Tamric_0003(pybind11::module_ m);
void bind_Tamric_0004(pybind11::module_ m);
void bind_Tamric_0005(pybind11::module_ m);
void bind_Tamric_0006(pybind11::module_ m);
void bind_Tamric_0007(pybind11::module_ m);
