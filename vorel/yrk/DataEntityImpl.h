#pragma once
// Declaration of a YRK data entity class from its field table (see
// vorel/DataTypeCatalog.h): Ns::yrk::<Type>Impl implements Ns::<Type> over the
// message generated::yrk::Ns::<Type>. Every accessor reads or writes the
// message; an ENTITY field is exposed through a sub-entity that views the
// embedded message in place and keeps the whole message alive.
#include <cstddef>
#include <memory>
#include <string>

#include <zmq.hpp>

#include "qam/QamException.h"
#include "qam/ps/YrkDataEntity.h"
#include "vorel/DataTypeCatalog.h"

// The YRK entity classes of the embedded entities.
#define VOREL_YRK_ENTITY_IMPL_CommonSvParameters ::qelif::yrk::CommonSvParametersImpl
#define VOREL_YRK_ENTITY_IMPL_PointingCorrection ::vorel::yrk::PointingCorrectionImpl

#define VOREL_YRK_GET_DOUBLE(FieldType, field) return message_->field();
#define VOREL_YRK_GET_BOOL(FieldType, field) return message_->field();
#define VOREL_YRK_GET_STRING(FieldType, field) return message_->field();
#define VOREL_YRK_GET_ENUM(FieldType, field) return static_cast<::vorel::FieldType>(message_->field());
#define VOREL_YRK_GET_ENTITY(FieldType, field) return field##_;

#define VOREL_YRK_SET_DOUBLE(FieldType, field) message_->set_##field(value);
#define VOREL_YRK_SET_BOOL(FieldType, field) message_->set_##field(value);
#define VOREL_YRK_SET_STRING(FieldType, field) message_->set_##field(value);
// A number outside the enumeration is refused, never stored.
#define VOREL_YRK_SET_ENUM(FieldType, field)                                                                  \
    if (!::generated::yrk::vorel::FieldType##_IsValid(value))                                                 \
        throw ::vek::qam::QamException("Invalid " #FieldType " value: " + std::to_string(static_cast<int>(value))); \
    message_->set_##field(static_cast<::generated::yrk::vorel::FieldType>(value));
// The values of the given entity are copied into the entity's own embedded
// message, which is marked present; the sub-entity stays the same object.
#define VOREL_YRK_SET_ENTITY(FieldType, field)                                               \
    if (!value) throw ::vek::qam::DataEntityNullException("Parameter " #field " is NULL");  \
    message_->mutable_##field();                                                             \
    field##_->copy(*value);

#define VOREL_YRK_ACCESSORS(Kind, FieldType, Accessor, field)                               \
    VOREL_GETTER_TYPE(Kind, FieldType) get##Accessor() const override {                     \
        VOREL_YRK_GET_##Kind(FieldType, field)                                               \
    }                                                                                        \
    void set##Accessor(VOREL_SETTER_TYPE(Kind, FieldType) value) override {                  \
        VOREL_YRK_SET_##Kind(FieldType, field)                                               \
    }

#define VOREL_YRK_MEMBER_DOUBLE(FieldType, field)
#define VOREL_YRK_MEMBER_BOOL(FieldType, field)
#define VOREL_YRK_MEMBER_STRING(FieldType, field)
#define VOREL_YRK_MEMBER_ENUM(FieldType, field)
#define VOREL_YRK_MEMBER_ENTITY(FieldType, field) std::shared_ptr<VOREL_YRK_ENTITY_IMPL_##FieldType> field##_;
#define VOREL_YRK_MEMBER(Kind, FieldType, Accessor, field) VOREL_YRK_MEMBER_##Kind(FieldType, field)

#define VOREL_YRK_PARAMETER(Kind, FieldType, Accessor, field) , VOREL_SETTER_TYPE(Kind, FieldType) field

#define VOREL_YRK_DECLARE_ENTITY(Ns, Type, Fields)                                                        \
    class Type##Impl : public virtual ::Ns::Type, public virtual ::vek::qam::ps::YrkDataEntity<::Ns::Type> { \
    public:                                                                                               \
        using Message = ::generated::yrk::Ns::Type;                                                       \
        /* Owns a new message; in it only the embedded messages are present (and empty). */              \
        Type##Impl();                                                                                     \
        /* Owns a new message with every field set from the arguments. */                                 \
        Type##Impl(VOREL_TAIL(Fields(VOREL_YRK_PARAMETER)));                                              \
        /* A view of a message owned elsewhere, valid only while that message lives. */                   \
        explicit Type##Impl(Message* message);                                                            \
        /* Works on a message shared with other holders, e.g. an aliasing pointer to */                   \
        /* a field of a message, which keeps the whole message alive. */                                  \
        explicit Type##Impl(std::shared_ptr<Message> message);                                            \
        Type##Impl(const Type##Impl&) = delete;                                                           \
        Type##Impl& operator=(const Type##Impl&) = delete;                                                \
        ~Type##Impl() override;                                                                           \
                                                                                                          \
        const Message& getMessage() const { return *message_; }                                           \
                                                                                                          \
        std::unique_ptr<::Ns::Type> clone() const override;                                               \
        bool keyEquals(const ::Ns::Type& other) const override;                                           \
        std::unique_ptr<::Ns::Type> cloneKey() const override;                                            \
        bool hasKey() const override;                                                                     \
        Fields(VOREL_YRK_ACCESSORS)                                                                       \
        bool toByteArray(zmq::message_t& frame) const override;                                           \
        bool toByteArray(std::string& bytes) const override;                                              \
        bool fromByteArray(const std::string& bytes) override;                                            \
        bool fromByteArray(const void* data, std::size_t size) override;                                  \
        void copy(const ::Ns::Type& other) override;                                                      \
                                                                                                          \
    private:                                                                                              \
        std::shared_ptr<Message> message_;                                                                \
        Fields(VOREL_YRK_MEMBER)                                                                          \
    };
