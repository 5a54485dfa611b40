#pragma once
// The seven tamric measurement types. Each field is reached through a virtual
// getter and setter; the storage belongs to a middleware's implementation.
// Assignment copies field by field through the accessors, so it works between
// implementations of different middlewares and copies no implementation state.
#include <cstdint>
#include <memory>

#include "qam/Export.h"
#include "qam/ps/DataEntity.h"
#include "tamric/MeasurementCatalog.h"

namespace tamric {

#define TAMRIC_DECLARE_ACCESSORS(Kind, FieldType, Accessor, field) \
    virtual FieldType get##Accessor() const = 0;                   \
    virtual void set##Accessor(FieldType field) = 0;

#define TAMRIC_ASSIGN_FIELD(Kind, FieldType, Accessor, field) set##Accessor(other.get##Accessor());

#define TAMRIC_DECLARE_MEASUREMENT(Type, Fields)                      \
    class QAM_EXPORT Type : public ::vek::qam::ps::DataEntity<Type> { \
    public:                                                           \
        ~Type() override = default;                                   \
        Type& operator=(const Type& other) {                          \
            Fields(TAMRIC_ASSIGN_FIELD) return *this;                 \
        }                                                             \
        Fields(TAMRIC_DECLARE_ACCESSORS)                              \
                                                                      \
    protected:                                                        \
        Type() = default;                                             \
        Type(const Type&) = default;                                  \
    };

TAMRIC_MEASUREMENTS(TAMRIC_DECLARE_MEASUREMENT)

#undef TAMRIC_DECLARE_MEASUREMENT
#undef TAMRIC_ASSIGN_FIELD
#undef TAMRIC_DECLARE_ACCESSORS

}  // namespace tamric
