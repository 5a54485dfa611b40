/*
 * Declares, for each command-table entry, a final dispatcher class that binds the generic
 * CommandDispatcher to the interface's generated request, reply and return messages. It also gives
 * the dispatcher the interface name, type hash and method count. The only part left open is
 * dispatch, which maps a method number to the implementation call and is defined in
 * CommandDispatchers.cpp.
 */
#pragma once
// The request dispatchers of the seven vorel command interfaces,
// vorel::yrk::Async<I>CmdsImpl: each serves one registered implementation of
// vorel::Async<I>Cmds on a YRK server.
#include <memory>
#include <string>

#include "Vorel.pb.h"
#include "vorel/CommandInterfaces.h"
#include "vorel/yrk/CommandDispatcher.h"

namespace vorel::yrk {

// Each method expands to +1, so "0 Methods(...)" counts the entries: three methods give 0 +1 +1 +1
// = 3. That count is the upper bound processRequest uses to refuse method numbers.
#define VOREL_COUNT_METHOD(I, N, M, m, K, T, f, fl) +1

#define VOREL_DECLARE_DISPATCHER(I, Hash, Methods)                                                            \
    class Async##I##Impl final                                                                                \
        : public detail::CommandDispatcher<::vorel::Async##I, ::generated::yrk::vorel::I##_Request,           \
                                           ::generated::yrk::vorel::I##_Reply,                                \
                                           ::generated::yrk::vorel::I##_Return> {                             \
    public:                                                                                                   \
        static constexpr int methodCount = 0 Methods(VOREL_COUNT_METHOD);                                     \
        Async##I##Impl(::vek::qam::rr::YrkServer* server, std::shared_ptr<::vorel::Async##I> implementation, \
                       const std::string& name, std::shared_ptr<::vek::qam::Qam>& qam)                        \
            : CommandDispatcher(server, std::move(implementation), name, qam, #I, I##TypeHash, methodCount) {} \
        std::string serviceDescription() const override { return ::vorel::Async##I::serviceDescription(); }  \
                                                                                                              \
    protected:                                                                                                \
        void dispatch(Dispatch& d, Call& call) override;                                                      \
    };

VOREL_COMMAND_INTERFACES(VOREL_DECLARE_DISPATCHER)

#undef VOREL_DECLARE_DISPATCHER
#undef VOREL_COUNT_METHOD

}  // namespace vorel::yrk
