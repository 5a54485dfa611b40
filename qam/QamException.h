#pragma once
// The exceptions of the qam layer and the throw helper of the request/reply
// clients.
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <boost/assert/source_location.hpp>
#include <boost/core/demangle.hpp>
#include <boost/throw_exception.hpp>

#include "qam/Export.h"

namespace vek::qam {

class QAM_EXPORT QamException : public std::runtime_error {
public:
    QamException() : std::runtime_error("") {}
    explicit QamException(const std::string& message) : std::runtime_error(message) {}
    ~QamException() override = default;
};

// A call, a publication or a wait that ran out of time.
class QAM_EXPORT TimeoutException : public QamException {
public:
    explicit TimeoutException(const std::string& message) : QamException(message) {}
    ~TimeoutException() override = default;
};

// An operation on a closed or uninitialised entity, a data entity of another
// middleware, or an operation the entity does not implement.
class QAM_EXPORT IllegalStateException : public QamException {
public:
    explicit IllegalStateException(const std::string& message) : QamException(message) {}
    ~IllegalStateException() override = default;
};

// The server's implementation failed with an exception that is no QelException.
class QAM_EXPORT UnhandledRemoteException : public QamException {
public:
    explicit UnhandledRemoteException(const std::string& message) : QamException(message) {}
    ~UnhandledRemoteException() override = default;
};

// A null data-entity argument, or a reply that says the server got one.
class QAM_EXPORT DataEntityNullException : public QamException {
public:
    explicit DataEntityNullException(const std::string& message) : QamException(message) {}
    ~DataEntityNullException() override = default;
};

// The server found another interface type hash in the request.
class QAM_EXPORT HashMismatchException : public QamException {
public:
    explicit HashMismatchException(const std::string& message) : QamException(message) {}
    ~HashMismatchException() override = default;
};

// Throws e wrapped for boost's exception machinery (so boost futures keep its
// class), with this helper's own fixed throw location, never the caller's.
template <class E>
[[noreturn]] void throw_exception(const E& e) {
    static const std::string function = "throw_exception<" + boost::core::demangle(typeid(E).name()) + ">";
    static constexpr boost::source_location location("/usr/include/qam/QamException", 44, "", 0);
    boost::throw_exception(e, boost::source_location(location.file_name(), location.line(), function.c_str(),
                                                     location.column()));
}

}  // namespace vek::qam
