/*
 * Expands the command catalog into C++ declarations. For each interface row,
 * VOREL_DECLARE_INTERFACE emits two abstract server classes, one whose methods return std::string
 * and one whose methods return a qam future, and two client classes that join each of them with
 * ClientRrEntity. Parameter types come from each method's Kind through VOREL_PARAM, so a method is
 * added or changed only in the catalog. After the classes, every form's library and type name is
 * declared as a qam type trait.
 */
#pragma once
// The seven vorel command interfaces, each in four forms:
//   vorel::<I>Cmds         synchronous, implemented by servers
//   vorel::Async<I>Cmds    asynchronous, implemented by servers
//   vorel::<I>CmdsSync     synchronous client
//   vorel::<I>CmdsAsync    asynchronous client
#include <memory>
#include <string>

#include "qam/Export.h"
#include "qam/Future.h"
#include "qam/QamTypeTraits.h"
#include "qam/rr/ClientRrEntity.h"
#include "qam/rr/RrEntity.h"
#include "vorel/CommandCatalog.h"
#include "vorel/ForwardCommandId.h"

namespace vorel {

// Forward declarations are enough here because data-entity arguments appear only as references to
// shared_ptr; the enumeration arguments need complete types and come from ForwardCommandId.h.
class AltAz;
class RaDec;
class XY;
class PresetArgs;
class AltForwardCommandParam;
class AzForwardCommandParam;

// For example, the AltCmds row for Move becomes virtual std::string Move(double presetArgs) = 0,
// and a NONE row such as Reset gets an empty parameter list.
#define VOREL_DECLARE_SYNC_METHOD(I, N, M, m, K, T, f, fl) virtual std::string M(VOREL_PARAM(K, T, f)) = 0;
#define VOREL_DECLARE_ASYNC_METHOD(I, N, M, m, K, T, f, fl) \
    virtual ::vek::qam::future<std::string> M(VOREL_PARAM(K, T, f)) = 0;

// All bases are virtual, so a client class that combines an interface with ClientRrEntity holds
// one subobject of any base the two share.
#define VOREL_DECLARE_INTERFACE(I, Hash, Methods)                                         \
    class QAM_EXPORT I : public virtual ::vek::qam::rr::RrEntity {                        \
    public:                                                                               \
        ~I() override = default;                                                          \
        Methods(VOREL_DECLARE_SYNC_METHOD)                                                \
        static std::string serviceDescription() { return "vorel::" #I " commands"; }      \
    };                                                                                    \
    class QAM_EXPORT Async##I : public virtual ::vek::qam::rr::RrEntity {                 \
    public:                                                                               \
        ~Async##I() override = default;                                                   \
        Methods(VOREL_DECLARE_ASYNC_METHOD)                                               \
        static std::string serviceDescription() { return "vorel::Async" #I " commands"; } \
    };                                                                                    \
    class QAM_EXPORT I##Sync : public virtual I, public virtual ::vek::qam::rr::ClientRrEntity {     \
    public:                                                                               \
        ~I##Sync() override = default;                                                    \
    };                                                                                    \
    class QAM_EXPORT I##Async : public virtual Async##I, public virtual ::vek::qam::rr::ClientRrEntity { \
    public:                                                                               \
        ~I##Async() override = default;                                                   \
    };

VOREL_COMMAND_INTERFACES(VOREL_DECLARE_INTERFACE)

#undef VOREL_DECLARE_INTERFACE
#undef VOREL_DECLARE_ASYNC_METHOD
#undef VOREL_DECLARE_SYNC_METHOD

}  // namespace vorel

#define VOREL_DECLARE_INTERFACE_TRAITS(I, Hash, Methods)              \
    QAM_DECLARE_TYPE_TRAITS(vorel::I, "vorel", #I);                   \
    QAM_DECLARE_TYPE_TRAITS(vorel::Async##I, "vorel", "Async" #I);    \
    QAM_DECLARE_TYPE_TRAITS_FLAGGED(vorel::Async##I, false, "vorel", "Async" #I); \
    QAM_DECLARE_TYPE_TRAITS(vorel::I##Sync, "vorel", #I "Sync");      \
    QAM_DECLARE_TYPE_TRAITS(vorel::I##Async, "vorel", #I "Async");
// Expanded after namespace vorel closes, because the traits name each class with its vorel::
// qualification.
VOREL_COMMAND_INTERFACES(VOREL_DECLARE_INTERFACE_TRAITS)
#undef VOREL_DECLARE_INTERFACE_TRAITS
