/*
 * Defines, for each type of TAMRIC_MEASUREMENTS, the DDS entity's constructors, move assignment,
 * clone, key members and field binding. Every path that sets the sample then calls bindFields, so
 * the per-field pointers that the accessors dereference point into the sample held now. The key
 * members report a keyless type: keyEquals returns false for any argument, hasKey returns false,
 * and cloneKey returns a new entity whose fields are zero. Owned samples come from newSample and
 * go back through ddsSampleDeleter.
 */
#include "tamric/dds/DataEntities.h"

#include <new>
#include <stdexcept>

namespace generated::ddsimpl::tamric {

namespace {

using vek::qam::icd::dds::ddsSampleDeleter;

// Samples are allocated without throwing so that a failure is reported with
// the plug-in's own text.
template <class D, class... Args>
D* newSample(const Args&... args) {
    // The nothrow form yields null instead of throwing std::bad_alloc, so the check below turns a
    // failed allocation into runtime_error; an exception thrown by D's own constructor still
    // passes unchanged.
    D* sample = new (std::nothrow) D(args...);
    if (sample == nullptr)
        throw std::runtime_error("failed to create a DDS sample");
    return sample;
}

}  // namespace

// With no sample held, as after a move or with a null borrowed sample, every field pointer becomes
// null; the accessors dereference without checking, so no getter or setter may run then.
#define TAMRIC_DDS_BIND_FIELD(Kind, FieldType, Accessor, field) field##_ = s ? &s->field : nullptr;

// Move assignment hands other's sample and deleter over through unique_ptr, which releases the old
// sample through the old deleter; rebinding both sides then leaves other's pointers null. clone
// copies into a newly owned sample, even when this entity only borrows its own.
#define TAMRIC_DDS_DEFINE_ENTITY(Type, Fields)                                                                   \
    Type::Type() : sample(newSample<DdsType>(), &ddsSampleDeleter<DdsType>) { bindFields(); }                    \
    Type::Type(const DdsType& source) : sample(newSample<DdsType>(source), &ddsSampleDeleter<DdsType>) {         \
        bindFields();                                                                                            \
    }                                                                                                            \
    Type::Type(DdsType* borrowed, Deleter deleter) noexcept : sample(borrowed, deleter) { bindFields(); }        \
    Type& Type::operator=(Type&& other) noexcept {                                                               \
        if (this != &other) {                                                                                    \
            sample = std::move(other.sample);                                                                    \
            bindFields();                                                                                        \
            other.bindFields();                                                                                  \
        }                                                                                                        \
        return *this;                                                                                            \
    }                                                                                                            \
    Type::~Type() = default;                                                                                     \
    std::unique_ptr<::tamric::Type> Type::clone() const { return std::make_unique<Type>(*sample); }              \
    bool Type::keyEquals(const ::tamric::Type&) const { return false; }                                          \
    std::unique_ptr<::tamric::Type> Type::cloneKey() const { return std::make_unique<Type>(); }                  \
    bool Type::hasKey() const { return false; }                                                                  \
    void Type::bindFields() noexcept {                                                                           \
        DdsType* s = sample.get();                                                                               \
        Fields(TAMRIC_DDS_BIND_FIELD)                                                                            \
    }
// One set of definitions for each measurement type in the table.
TAMRIC_MEASUREMENTS(TAMRIC_DDS_DEFINE_ENTITY)
#undef TAMRIC_DDS_DEFINE_ENTITY

#undef TAMRIC_DDS_BIND_FIELD

}  // namespace generated::ddsimpl::tamric
