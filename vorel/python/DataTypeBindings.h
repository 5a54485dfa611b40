#pragma once
// The Python classes of the vorel data types, generated from the data-type
// catalogue: DataTypeFields<T> names a type and registers its field accessors,
// and bindDataType<T> registers the type's eight classes through the template
// shared with every ICD module. Each bind function of the module root is a
// translation unit of its own that instantiates one type.
#include "qam/python/DataTypeBinding.h"
#include "vorel/DataTypes.h"
#include "vorel/VorelTypeTraits.h"

namespace vorel::python {

template <class T>
struct DataTypeFields;

#define VOREL_PY_DEF_FIELD(Kind, FieldType, Accessor, field) QAM_PY_DEF_FIELD(Kind, cls, Entity, Accessor, field);
#define VOREL_PY_DATA_TYPE_FIELDS(Type, Fields, typeHash) \
    template <>                                        \
    struct DataTypeFields<::vorel::Type> {             \
        static constexpr const char* name = #Type;     \
        template <class Cls>                           \
        static void def(Cls& cls) {                    \
            using Entity = ::vorel::Type;              \
            Fields(VOREL_PY_DEF_FIELD)                 \
        }                                              \
    };
VOREL_DATA_TYPES(VOREL_PY_DATA_TYPE_FIELDS)
#undef VOREL_PY_DATA_TYPE_FIELDS
#undef VOREL_PY_DEF_FIELD

template <class T>
void bindDataType(pybind11::module_ m) {
    vek::qam::bindings::ps::bindDataType<T, DataTypeFields<T>>(std::move(m), DataTypeFields<T>::name);
}

}  // namespace vorel::python
