#pragma once
// The seventeen vorel data types: each field is reached through a virtual
// getter and setter (get/set followed by the field name with its first letter
// capitalised). Status types carry the common status parameters as common.
#include <memory>
#include <string>

#include "qam/Export.h"
#include "qam/ps/DataEntity.h"
#include "qelif/CommonSvParameters.h"
#include "vorel/DataTypeCatalog.h"
#include "vorel/ForwardCommandId.h"
#include "vorel/ForwardCommandParamId.h"

namespace vorel {

#define VOREL_DECLARE_ACCESSORS(Kind, FieldType, Accessor, field)        \
    virtual VOREL_GETTER_TYPE(Kind, FieldType) get##Accessor() const = 0; \
    virtual void set##Accessor(VOREL_SETTER_TYPE(Kind, FieldType) field) = 0;

#define VOREL_DECLARE_DATA_TYPE(Type, Fields, typeHash)               \
    class QAM_EXPORT Type : public ::vek::qam::ps::DataEntity<Type> { \
    public:                                                         \
        ~Type() override = default;                                 \
        Fields(VOREL_DECLARE_ACCESSORS)                             \
    };

VOREL_DATA_TYPES(VOREL_DECLARE_DATA_TYPE)

#undef VOREL_DECLARE_DATA_TYPE
#undef VOREL_DECLARE_ACCESSORS

}  // namespace vorel
