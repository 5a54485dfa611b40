#pragma once
// A YRK request/reply server: a ROUTER bound at an authority, and the services
// registered on it. Requests arrive as
//   [routing id][frame 0][YrkHeader][request]
// and are handed to the service's processRequest on the server's owner thread.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <zmq.hpp>

#include "qam/Qam.h"
#include "qam/rr/RrEntity.h"
#include "qam/rr/YrkRrEntity.h"
#include "qam/rr/detail/pollable_thread_pool.h"

namespace vek::qam::rr {

// Servers are owned by shared pointers (YrkQam::getServer): pending replies
// hold them weakly.
class YrkServer : public std::enable_shared_from_this<YrkServer> {
public:
    // Binds "tcp://" + authority; throws QamException when it cannot.
    YrkServer(std::shared_ptr<Qam> qam, zmq::context_t& context, const std::string& authority);
    ~YrkServer();

    // Takes shared ownership of entity; requests for name go to it from now on.
    // name is the path clients use ("/alt"); a name without the leading slash
    // means the same. Throws QamException when the name is taken.
    void registerService(const std::string& name, std::shared_ptr<YrkRrEntity>& entity);
    void unregisterService(const std::string& name);

    // Registers the application's implementation of the interface that the
    // two names select through the plug-in's
    // generated_yrk_Server_registerService_<library>_<type>.
    void registerService(const std::string& libraryName, const std::string& typeName, const std::string& name,
                         const std::shared_ptr<RrEntity>& implementation);

    // Sends the serialised reply to the request that came with socket and
    // the three leading frames.
    void sendReply(zmq::socket_t& socket, const std::string& s1, const std::string& s2, const std::string& s3,
                   const std::string& reply);

    // Where reply continuations run; drained on the server's owner thread.
    detail::pollable_thread_pool& executor();

    // Stops serving: requests are no longer read, replies already queued on
    // the executor are still sent, the socket is closed. Idempotent.
    void close();
    bool closed() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vek::qam::rr
