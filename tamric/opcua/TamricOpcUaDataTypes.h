/*
 * Declares, for each measurement type, an OPC UA entity class and the QamOpcUaTraits
 * specialisation that creates and recognises it. For outgoing values, getOpcUaDataValues refills
 * the entity's UA_DataValue array so that slot k views field k, then returns that array. For
 * incoming values, setOpcUaDataValues walks the given array in the same order, checks each slot's
 * type and copies its scalar into the field. Every per-field macro below runs over the same Fields
 * list, so the count, members, slots and checks all keep one order.
 */
#pragma once
// The OPC UA data entities of the tamric measurements, generated from the
// measurement table: plain field members, and one UA_DataValue per field whose
// variant views that field (never owns memory), so conversions allocate nothing.
//
// Node mapping: node i of a URI carries field i as one scalar of the field's
// OPC UA built-in type: uint32_t UInt32, int32_t Int32, double Double, float
// Float, uint8_t Byte. A value of another type is refused by the check that
// names the field "::tamric::<Type>.<field>".
//
// Copies and clones take the field values only: the copy's value array is its
// own and views its own fields.
#include <cstddef>
#include <memory>

#include <open62541/types.h>
#include <open62541/types_generated.h>

#include "qam/ps/OpcUaDataEntity.h"
#include "qam/util/OpcUaHelpers.h"
#include "tamric/Measurements.h"

// Maps a field's Kind token to its UA_TYPES index: TAMRIC_OPCUA_TYPE_##Kind pastes Kind U32 into
// TAMRIC_OPCUA_TYPE_U32, that is UA_TYPES_UINT32. A Kind without a line here leaves the pasted
// name undefined and fails to compile.
#define TAMRIC_OPCUA_TYPE_U32 UA_TYPES_UINT32
#define TAMRIC_OPCUA_TYPE_I32 UA_TYPES_INT32
#define TAMRIC_OPCUA_TYPE_DOUBLE UA_TYPES_DOUBLE
#define TAMRIC_OPCUA_TYPE_FLOAT UA_TYPES_FLOAT
#define TAMRIC_OPCUA_TYPE_U8 UA_TYPES_BYTE

// Each entity holds DataEntity<T> twice, inside T and as the virtual base of
// OpcUaDataEntity<T>; one set of overriders serves both, and conversions go
// through T, so the unreachable second base is intended.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winaccessible-base"

namespace generated::opcua::tamric {

// Each field contributes "+1", so 0 Fields(TAMRIC_OPCUA_COUNT) becomes 0 +1 +1 +1 for three
// fields, giving a fieldCount of 3 that is fixed at compile time and sizes dataValues.
#define TAMRIC_OPCUA_COUNT(Kind, FieldType, Accessor, field) +1
// Value-initialised, so a new entity, including each factory result, starts with every field zero.
#define TAMRIC_OPCUA_MEMBER(Kind, FieldType, Accessor, field) FieldType field{};
#define TAMRIC_OPCUA_ACCESSORS(Kind, FieldType, Accessor, field)         \
    FieldType get##Accessor() const override { return fields.field; }   \
    void set##Accessor(FieldType value) override { fields.field = value; }
// Reads through other's getters, so other may be any implementation of the measurement interface,
// not only this class.
#define TAMRIC_OPCUA_COPY(Kind, FieldType, Accessor, field) fields.field = other.get##Accessor();
// values must hold at least fieldCount entries in field order: i starts at 0 and rises once per
// field, so for three fields the reads are values[0], values[1] and values[2]. The check runs
// before the cast, so a slot of the wrong built-in type is refused before its data is read as
// FieldType.
#define TAMRIC_OPCUA_SET_FROM(Type, Kind, FieldType, Accessor, field)                                          \
    ::vek::qam::icd::opcua::detail::EnsureCorrectType("::tamric::" #Type "." #field, values[i].value,           \
                                                      &UA_TYPES[TAMRIC_OPCUA_TYPE_##Kind]);                      \
    fields.field = *static_cast<const FieldType*>(values[i].value.data);                                         \
    ++i;
// Each call re-initialises slot i and points its variant at the field itself. NODELETE marks the
// data as not the variant's own, so clearing the variant leaves the field alone. The const_cast
// and the mutable array let this const method fill the slots. The returned array stays valid only
// while the entity lives, and because it points at the fields it also shows later setter calls.
#define TAMRIC_OPCUA_VIEW(Kind, FieldType, Accessor, field)                                               \
    UA_DataValue_init(&dataValues[i]);                                                                   \
    UA_Variant_setScalar(&dataValues[i].value, const_cast<FieldType*>(&fields.field),                    \
                         &UA_TYPES[TAMRIC_OPCUA_TYPE_##Kind]);                                           \
    dataValues[i].value.storageType = UA_VARIANT_DATA_NODELETE;                                          \
    dataValues[i].hasValue = true;                                                                       \
    ++i;

// The copy constructor starts the ::tamric::Type base afresh and copies only fields. Because copy
// operations are user-declared, the implicit moves are suppressed, so a move also copies.
// dataValues starts zero-initialised and holds nothing meaningful until getOpcUaDataValues fills
// it. The key members report a keyless type: keyEquals is false for any argument and cloneKey
// returns an entity whose fields are zero.
#define TAMRIC_OPCUA_DECLARE_ENTITY(Type, Fields)                                                               \
    class QAM_EXPORT Type final : public ::tamric::Type, public ::vek::qam::ps::OpcUaDataEntity<::tamric::Type> { \
    public:                                                                                                   \
        static constexpr std::size_t fieldCount = 0 Fields(TAMRIC_OPCUA_COUNT);                                 \
                                                                                                              \
        Type() = default;                                                                                     \
        Type(const Type& other) : ::tamric::Type(), fields(other.fields) {}                                   \
        Type& operator=(const Type& other) {                                                                  \
            fields = other.fields;                                                                            \
            return *this;                                                                                     \
        }                                                                                                     \
        ~Type() override = default;                                                                           \
                                                                                                              \
        std::unique_ptr<::tamric::Type> clone() const override { return std::make_unique<Type>(*this); }      \
        bool keyEquals(const ::tamric::Type&) const override { return false; }                                \
        std::unique_ptr<::tamric::Type> cloneKey() const override { return std::make_unique<Type>(); }        \
        bool hasKey() const override { return false; }                                                        \
                                                                                                              \
        Fields(TAMRIC_OPCUA_ACCESSORS)                                                                        \
                                                                                                              \
        std::size_t getDataValueCount() const override { return fieldCount; }                                 \
        void setOpcUaDataValues(const UA_DataValue* values) override {                                        \
            std::size_t i = 0;                                                                                \
            Fields(TAMRIC_OPCUA_SET_FROM_##Type)                                                              \
        }                                                                                                     \
        const UA_DataValue* getOpcUaDataValues() const override {                                             \
            std::size_t i = 0;                                                                                \
            Fields(TAMRIC_OPCUA_VIEW) return dataValues;                                                      \
        }                                                                                                     \
        void copy(const ::tamric::Type& other) override { Fields(TAMRIC_OPCUA_COPY) }                         \
                                                                                                              \
    private:                                                                                                  \
        struct Fields_ {                                                                                      \
            Fields(TAMRIC_OPCUA_MEMBER)                                                                       \
        } fields;                                                                                             \
        mutable UA_DataValue dataValues[fieldCount]{};                                                        \
    };

// The type name has to reach the per-field check; one binder per type.
#define TAMRIC_OPCUA_SET_FROM_AltMeasurements(...) TAMRIC_OPCUA_SET_FROM(AltMeasurements, __VA_ARGS__)
#define TAMRIC_OPCUA_SET_FROM_AzMeasurements(...) TAMRIC_OPCUA_SET_FROM(AzMeasurements, __VA_ARGS__)
#define TAMRIC_OPCUA_SET_FROM_M5PosMeasurements(...) TAMRIC_OPCUA_SET_FROM(M5PosMeasurements, __VA_ARGS__)
#define TAMRIC_OPCUA_SET_FROM_PowerMeasurements(...) TAMRIC_OPCUA_SET_FROM(PowerMeasurements, __VA_ARGS__)
#define TAMRIC_OPCUA_SET_FROM_M1CrMeasurements(...) TAMRIC_OPCUA_SET_FROM(M1CrMeasurements, __VA_ARGS__)
#define TAMRIC_OPCUA_SET_FROM_FlMeasurements(...) TAMRIC_OPCUA_SET_FROM(FlMeasurements, __VA_ARGS__)
#define TAMRIC_OPCUA_SET_FROM_AuxMeasurements(...) TAMRIC_OPCUA_SET_FROM(AuxMeasurements, __VA_ARGS__)

// Expands the class for every type of the table inside the diagnostic push. Each type needs its
// binder above, or its setOpcUaDataValues names an undefined macro and fails to compile.
TAMRIC_MEASUREMENTS(TAMRIC_OPCUA_DECLARE_ENTITY)

}  // namespace generated::opcua::tamric

#pragma GCC diagnostic pop

namespace vek::qam::icd::opcua {

// makeImpl gives this binding's entity behind the interface. isImpl uses dynamic_cast to test
// whether a measurement is this binding's class, so another binding's entity gives false, and so
// does a null pointer, since dynamic_cast of null yields null.
#define TAMRIC_OPCUA_DECLARE_TRAITS(Type, Fields)                                                    \
    template <>                                                                                      \
    struct QamOpcUaTraits<::tamric::Type> {                                                          \
        static std::unique_ptr<::tamric::Type> makeImpl() {                                          \
            return std::make_unique<::generated::opcua::tamric::Type>();                             \
        }                                                                                            \
        static bool isImpl(const ::tamric::Type* value) {                                            \
            return dynamic_cast<const ::generated::opcua::tamric::Type*>(value) != nullptr;           \
        }                                                                                            \
    };
// One specialisation for each measurement type.
TAMRIC_MEASUREMENTS(TAMRIC_OPCUA_DECLARE_TRAITS)
#undef TAMRIC_OPCUA_DECLARE_TRAITS

}  // namespace vek::qam::icd::opcua
