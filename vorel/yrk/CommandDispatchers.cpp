// The interface-specific part of the seven dispatchers: which method a call
// selects, how its argument is taken from the request, and which output
// message its reply carries.
#include <exception>

#include "vorel/yrk/CommandDispatchers.h"

#include "vorel/yrk/DataEntities.h"

namespace vorel::yrk {

namespace detail {

std::string exceptionText(const boost::exception_ptr& error) {
    try {
        boost::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        if (!std::current_exception())
            throw;  // a forced unwind (the thread is being ended) must go on
        return "Unknown";
    }
}

}  // namespace detail

// The argument of a method, taken from its input message `in`: a value or a
// copy of a string, an enumeration by its number, a data entity as a view of
// the message inside the request that keeps the whole request alive (an
// asynchronous implementation may hold it past the call).
#define VOREL_SERVER_ARG_NONE(T, fl) (void)in;
#define VOREL_SERVER_ARG_VALUE(T, fl) const T arg = in.fl();
#define VOREL_SERVER_ARG_STRING(T, fl) const std::string arg = in.fl();
#define VOREL_SERVER_ARG_ENUM(T, fl) const auto arg = static_cast<::vorel::T>(in.fl());
#define VOREL_SERVER_ARG_ENTITY(T, fl)                                                          \
    const std::shared_ptr<::vorel::T> arg = std::make_shared<::vorel::yrk::T##Impl>(             \
        std::shared_ptr<::generated::yrk::vorel::T>(d.request, in.mutable_##fl()));

#define VOREL_DISPATCH_CASE(I, N, M, m, K, T, f, fl)                                                   \
    case N: {                                                                                          \
        begin(d, #I "::" #M);                                                                          \
        auto& in = *call.mutable_##m();                                                                \
        VOREL_SERVER_ARG_##K(T, fl)                                                                    \
        attach<::generated::yrk::vorel::I##_##M##_Out, &::generated::yrk::vorel::I##_Return::mutable_##m>( \
            d, implementation().M(VOREL_ARG(K, arg)));                                                 \
        return;                                                                                        \
    }

#define VOREL_DEFINE_DISPATCH(I, Hash, Methods)                          \
    void Async##I##Impl::dispatch(Dispatch& d, Call& call) {             \
        switch (static_cast<int>(call.request_case())) {                 \
            Methods(VOREL_DISPATCH_CASE) default : break;                \
        }                                                                \
    }

VOREL_COMMAND_INTERFACES(VOREL_DEFINE_DISPATCH)

}  // namespace vorel::yrk
