#pragma once
// One owning holder for open62541 structures: UaCpp<UA_ReadResponse> owns a
// response allocated with UA_new and frees it (members included) with
// UA_delete; UaCpp<UA_NodeId, std::shared_ptr<UA_NodeId>> shares one node id
// between the entities that name it. The holder type decides the ownership,
// the type table entry of T decides how the contents are freed.
#include <memory>

#include <open62541/types.h>
#include <open62541/types_generated.h>

namespace vek::qam::util {

template <class T>
struct UaTypeOf;

#define QAM_UA_TYPE_OF(T, INDEX) \
    template <>                  \
    struct UaTypeOf<T> {         \
        static const UA_DataType* type() { return &UA_TYPES[INDEX]; } \
    };
QAM_UA_TYPE_OF(UA_NodeId, UA_TYPES_NODEID)
QAM_UA_TYPE_OF(UA_DataValue, UA_TYPES_DATAVALUE)
QAM_UA_TYPE_OF(UA_ReadResponse, UA_TYPES_READRESPONSE)
QAM_UA_TYPE_OF(UA_WriteResponse, UA_TYPES_WRITERESPONSE)
#undef QAM_UA_TYPE_OF

template <class T>
void uaDelete(T* p) {
    if (p != nullptr)
        UA_delete(p, UaTypeOf<T>::type());
}

template <class T, class Holder = std::unique_ptr<T, void (*)(T*)>>
class UaCpp {
public:
    // An empty holder.
    UaCpp() : holder(emptyHolder()) {}
    explicit UaCpp(Holder h) : holder(std::move(h)) {}

    // A holder of a new, initialised T.
    static UaCpp make() {
        T* p = static_cast<T*>(UA_new(UaTypeOf<T>::type()));
        if (p == nullptr)
            throw std::bad_alloc();
        return UaCpp(Holder(p, &uaDelete<T>));
    }

    T* get() const { return holder.get(); }
    T* operator->() const { return holder.get(); }
    T& operator*() const { return *holder.get(); }
    explicit operator bool() const { return holder.get() != nullptr; }
    const Holder& getHolder() const { return holder; }

private:
    static Holder emptyHolder() {
        if constexpr (std::is_constructible_v<Holder, std::nullptr_t, void (*)(T*)>)
            return Holder(nullptr, &uaDelete<T>);
        else
            return Holder();
    }

    Holder holder;
};

using SharedNodeId = UaCpp<UA_NodeId, std::shared_ptr<UA_NodeId>>;

}  // namespace vek::qam::util
