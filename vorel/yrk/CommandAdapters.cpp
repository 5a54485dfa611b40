#include "vorel/yrk/CommandAdapters.h"

#include <exception>
#include <stdexcept>

#include <boost/thread/future.hpp>

#include "qam/QamException.h"
#include "qelif/QelException.h"
#include "qelif/yrk/QelExceptionImpl.h"

namespace vorel {

namespace {

// Runs call and returns a ready future with its result, or with its failure
// in one of the forms the reply continuation knows: a QelException that keeps
// its description, a QamException, a std::exception that keeps its text, or
// anything else as it was caught.
template <class Call>
::vek::qam::future<std::string> runSynchronously(Call&& call) {
    boost::promise<std::string> promise;
    try {
        promise.set_value(call());
    } catch (const qelif::QelException& e) {
        promise.set_exception(qelif::yrk::QelExceptionImpl(e));
    } catch (const vek::qam::QamException& e) {
        promise.set_exception(vek::qam::QamException(e));
    } catch (const std::exception& e) {
        promise.set_exception(std::runtime_error(e.what()));
    } catch (...) {
        if (!std::current_exception())
            throw;  // a forced unwind (the thread is being ended) must go on
        // Copied in boost's own wrapper, so that the future rethrows what was
        // caught and not a std::exception_ptr object. (Converting the
        // std::exception_ptr to a boost::exception_ptr directly reads a dead
        // temporary inside boost.)
        promise.set_exception(
            boost::copy_exception(boost::exception_detail::std_exception_ptr_wrapper(std::current_exception())));
    }
    return promise.get_future();
}

}  // namespace

#define VOREL_DEFINE_ADAPTER_METHOD(I, N, M, m, K, T, f, fl)                                       \
    ::vek::qam::future<std::string> Async##I##ImplWrapper::M(VOREL_PARAM(K, T, f)) {               \
        return runSynchronously([&] { return implementation_->M(VOREL_ARG(K, f)); });              \
    }

#define VOREL_DEFINE_ADAPTER(I, Hash, Methods) Methods(VOREL_DEFINE_ADAPTER_METHOD)

VOREL_COMMAND_INTERFACES(VOREL_DEFINE_ADAPTER)

}  // namespace vorel
