#pragma once
// How command arguments of the enumeration and data-entity kinds go into a
// request.
#include <memory>
#include <string>

#include "qam/QamException.h"
#include "vorel/yrk/DataEntities.h"

namespace vorel::yrk {

// A forward-command value outside its wire enumeration is refused before any
// request exists.
template <class Wire>
Wire checkedEnum(int value, bool (*isValid)(int), const char* enumName) {
    if (!isValid(value))
        vek::qam::throw_exception(
            vek::qam::QamException(std::string("Invalid ") + enumName + " value: " + std::to_string(value)));
    return static_cast<Wire>(value);
}

template <class T>
struct YrkEntityOf;
#define VOREL_ARGUMENT_ENTITY(Type)           \
    template <>                               \
    struct YrkEntityOf<::vorel::Type> {       \
        using type = ::vorel::yrk::Type##Impl; \
    };
VOREL_ARGUMENT_ENTITY(AltForwardCommandParam)
VOREL_ARGUMENT_ENTITY(AzForwardCommandParam)
VOREL_ARGUMENT_ENTITY(PresetArgs)
VOREL_ARGUMENT_ENTITY(RaDec)
VOREL_ARGUMENT_ENTITY(AltAz)
VOREL_ARGUMENT_ENTITY(XY)
#undef VOREL_ARGUMENT_ENTITY

// Copies the values of a data-entity argument into the request's field. An
// entity of another implementation is read through its getters.
template <class T, class Message>
void fillEntityArgument(Message* field, const std::shared_ptr<T>& entity, const char* nullText) {
    if (!entity)
        vek::qam::throw_exception(vek::qam::DataEntityNullException(nullText));
    using Impl = typename YrkEntityOf<T>::type;
    if (auto own = dynamic_cast<const Impl*>(entity.get())) {
        field->CopyFrom(own->getMessage());
        return;
    }
    Impl temporary;
    temporary.copy(*entity);
    field->CopyFrom(temporary.getMessage());
}

}  // namespace vorel::yrk
