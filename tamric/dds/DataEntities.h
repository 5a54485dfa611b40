#pragma once
// The DDS data entities: generated::ddsimpl::tamric::<Type> implements the
// measurement type over one DDS sample, whose fields its accessors read and
// write in place (one pointer per field, set whenever the sample is set). A
// publisher hands the held sample straight to its data writer; a subscriber
// presents a taken or loaned sample without converting it.
//
// The deleter held next to the sample is the entity's whole notion of
// ownership: ddsSampleDeleter for a sample it owns (new or copied),
// noOpDeleter for one it borrows from a reader's loan or a subscriber's
// storage, which must outlive the entity.
#include <memory>

#include "qam/icd/dds/DdsSampleDeleters.h"
#include "tamric/Measurements.h"
#include "tamric/src/TamricDds.h"
#include "tamric/src/TamricDdsPubSubTypes.h"

namespace generated::ddsimpl::tamric {

#define TAMRIC_DDS_ENTITY_ACCESSORS(Kind, FieldType, Accessor, field) \
    FieldType get##Accessor() const override { return *field##_; }    \
    void set##Accessor(FieldType value) override { *field##_ = value; }
#define TAMRIC_DDS_ENTITY_POINTER(Kind, FieldType, Accessor, field) FieldType* field##_ = nullptr;

#define TAMRIC_DDS_DECLARE_ENTITY(Type, Fields)                                                 \
    class Type : public ::tamric::Type {                                                        \
    public:                                                                                     \
        using DdsType = ::generated::dds_::tamric::Type;                                        \
        using Deleter = void (*)(DdsType*);                                                     \
        using PubSubType = ::generated::dds_::tamric::Type##PubSubType;                         \
                                                                                                \
        /* Owns a new sample whose fields are all zero. */                                     \
        Type();                                                                                 \
        /* Owns a copy of sample. */                                                            \
        explicit Type(const DdsType& sample);                                                   \
        /* Holds exactly sample (possibly null) with exactly deleter; allocates nothing. */     \
        Type(DdsType* sample, Deleter deleter) noexcept;                                        \
        Type(const Type&) = delete;                                                             \
        /* Releases this entity's sample through its own deleter and takes other's sample,  */ \
        /* deleter and field pointers; other holds none afterwards.                          */ \
        Type& operator=(Type&& other) noexcept;                                                 \
        ~Type() override;                                                                       \
                                                                                                \
        std::unique_ptr<::tamric::Type> clone() const override;                                 \
        bool keyEquals(const ::tamric::Type& other) const override;                             \
        std::unique_ptr<::tamric::Type> cloneKey() const override;                              \
        bool hasKey() const override;                                                           \
        Fields(TAMRIC_DDS_ENTITY_ACCESSORS)                                                     \
                                                                                                \
        std::unique_ptr<DdsType, Deleter> sample;                                               \
                                                                                                \
    private:                                                                                    \
        void bindFields() noexcept;                                                             \
        Fields(TAMRIC_DDS_ENTITY_POINTER)                                                       \
    };
TAMRIC_MEASUREMENTS(TAMRIC_DDS_DECLARE_ENTITY)
#undef TAMRIC_DDS_DECLARE_ENTITY
#undef TAMRIC_DDS_ENTITY_POINTER
#undef TAMRIC_DDS_ENTITY_ACCESSORS

}  // namespace generated::ddsimpl::tamric
