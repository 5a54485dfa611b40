#pragma once
// Adapters that serve a synchronous implementation (vorel::<I>Cmds) as an
// asynchronous one (vorel::Async<I>Cmds): each method calls the synchronous
// method at once and returns a ready future with its result or its failure.
#include <memory>
#include <string>

#include "vorel/CommandInterfaces.h"

namespace vorel {

#define VOREL_DECLARE_ADAPTER_METHOD(I, N, M, m, K, T, f, fl) \
    ::vek::qam::future<std::string> M(VOREL_PARAM(K, T, f)) override;

#define VOREL_DECLARE_ADAPTER(I, Hash, Methods)                                                              \
    class Async##I##ImplWrapper final : public virtual Async##I {                                             \
    public:                                                                                                  \
        explicit Async##I##ImplWrapper(std::shared_ptr<I> implementation)                                    \
            : implementation_(std::move(implementation)) {}                                                  \
        Methods(VOREL_DECLARE_ADAPTER_METHOD)                                                                \
                                                                                                             \
    private:                                                                                                 \
        const std::shared_ptr<I> implementation_;                                                            \
    };

VOREL_COMMAND_INTERFACES(VOREL_DECLARE_ADAPTER)

#undef VOREL_DECLARE_ADAPTER
#undef VOREL_DECLARE_ADAPTER_METHOD

}  // namespace vorel
