/*
 * Generates, per entity type, the out-of-line members of the Impl class: constructors, clone, the
 * key stubs, byte conversion and copy. Every constructor ends in the shared_ptr constructor, which
 * rejects a null message and then builds one sub-entity per ENTITY field over the embedded
 * message. Work done field by field (constructor arguments, clone, copy) goes through the public
 * setters, so the setters' enum range check and entity null check apply there as well. Byte
 * conversion is delegated to the MessageBytes helpers and always acts on the whole message.
 */
#pragma once
// Definitions of the operations of a YRK data entity class declared with
// VOREL_YRK_DECLARE_ENTITY; used inside the entity's namespace.
#include <memory>
#include <utility>

#include "qam/QamException.h"
#include "qam/util/NoopDeleter.h"
#include "vorel/yrk/DataEntityImpl.h"
#include "vorel/yrk/MessageBytes.h"

// The sub-entity of an embedded message shares ownership of the whole message.
#define VOREL_YRK_INIT_DOUBLE(FieldType, field)
// Double, bool, string and enum fields live only in the message, so they need no setup at
// construction.
#define VOREL_YRK_INIT_BOOL(FieldType, field)
#define VOREL_YRK_INIT_STRING(FieldType, field)
#define VOREL_YRK_INIT_ENUM(FieldType, field)
// For an ENTITY field f, mutable_f() makes the embedded message present, and the aliasing
// shared_ptr points at it while sharing message_'s control block; a sub-entity handed out by the
// getter therefore keeps the parent message alive. On the raw-pointer view constructor the shared
// block has a no-op deleter, so the sub-entity is valid only while the external message lives.
#define VOREL_YRK_INIT_ENTITY(FieldType, field)                               \
    field##_ = std::make_shared<VOREL_YRK_ENTITY_IMPL_##FieldType>(           \
        std::shared_ptr<VOREL_YRK_ENTITY_IMPL_##FieldType::Message>(message_, message_->mutable_##field()));
#define VOREL_YRK_INIT(Kind, FieldType, Accessor, field) VOREL_YRK_INIT_##Kind(FieldType, field)

// The setters run in field order after the default constructor has built the message and its
// sub-entities; an invalid enum value or a null entity argument throws out of the constructor.
#define VOREL_YRK_SET_ARGUMENT(Kind, FieldType, Accessor, field) set##Accessor(field);
// Each getter result becomes one constructor argument, so clone rebuilds a fresh message through
// the setters and an ENTITY field is copied by value rather than shared.
#define VOREL_YRK_GET_ARGUMENT(Kind, FieldType, Accessor, field) , get##Accessor()
// Only the getters of other are used, so other may be any implementation of the type; embedded
// entities are copied into this entity's own sub-messages.
#define VOREL_YRK_COPY_FIELD(Kind, FieldType, Accessor, field) set##Accessor(other.get##Accessor());

// A clone owns a new message, so a clone of a view outlives the viewed message. These types have
// no key: keyEquals and hasKey always return false and cloneKey returns a new default entity. copy
// sets every field first and passes the trace context last.
#define VOREL_YRK_DEFINE_ENTITY(Ns, Type, Fields)                                                         \
    Type##Impl::Type##Impl() : Type##Impl(std::make_shared<Message>()) {}                                 \
                                                                                                          \
    Type##Impl::Type##Impl(VOREL_TAIL(Fields(VOREL_YRK_PARAMETER))) : Type##Impl() {                      \
        Fields(VOREL_YRK_SET_ARGUMENT)                                                                    \
    }                                                                                                     \
                                                                                                          \
    Type##Impl::Type##Impl(Message* message)                                                              \
        : Type##Impl(std::shared_ptr<Message>(message, ::vek::qam::util::list::NoopDeleter<Message*>())) {} \
                                                                                                          \
    Type##Impl::Type##Impl(std::shared_ptr<Message> message) : message_(std::move(message)) {             \
        if (!message_) throw ::vek::qam::DataEntityNullException("Parameter message is NULL");           \
        Fields(VOREL_YRK_INIT)                                                                            \
    }                                                                                                     \
                                                                                                          \
    Type##Impl::~Type##Impl() = default;                                                                  \
                                                                                                          \
    std::unique_ptr<::Ns::Type> Type##Impl::clone() const {                                               \
        return std::make_unique<Type##Impl>(VOREL_TAIL(Fields(VOREL_YRK_GET_ARGUMENT)));                  \
    }                                                                                                     \
                                                                                                          \
    bool Type##Impl::keyEquals(const ::Ns::Type&) const { return false; }                                 \
                                                                                                          \
    std::unique_ptr<::Ns::Type> Type##Impl::cloneKey() const { return std::make_unique<Type##Impl>(); }   \
                                                                                                          \
    bool Type##Impl::hasKey() const { return false; }                                                     \
                                                                                                          \
    bool Type##Impl::toByteArray(zmq::message_t& frame) const {                                           \
        return ::vorel::yrk::detail::encodeInto(*message_, frame);                                        \
    }                                                                                                     \
                                                                                                          \
    bool Type##Impl::toByteArray(std::string& bytes) const {                                              \
        return ::vorel::yrk::detail::encodeInto(*message_, bytes);                                        \
    }                                                                                                     \
                                                                                                          \
    bool Type##Impl::fromByteArray(const std::string& bytes) {                                            \
        return ::vorel::yrk::detail::decodeFrom(*message_, bytes.data(), bytes.size());                   \
    }                                                                                                     \
                                                                                                          \
    bool Type##Impl::fromByteArray(const void* data, std::size_t size) {                                  \
        return ::vorel::yrk::detail::decodeFrom(*message_, data, size);                                   \
    }                                                                                                     \
                                                                                                          \
    void Type##Impl::copy(const ::Ns::Type& other) {                                                      \
        Fields(VOREL_YRK_COPY_FIELD)                                                                      \
        ::vorel::yrk::detail::copyTraceContext(other, *this);                                             \
    }
