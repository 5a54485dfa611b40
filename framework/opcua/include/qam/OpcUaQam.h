#pragma once
// The OPC UA core: one instance per process (ZocFactory, scheme "opc.tcp").
// It owns the event loop (a boost::asio io_context run by one thread of its
// own) on which the plug-ins' pollers run their timers and reads, and shares
// one OpcUaClient per server endpoint between the entities that name it.
//
// Handlers on the loop run one at a time; an exception that leaves one is
// logged and the loop goes on.
//
// A child forked from the core's process has the core, its clients and every
// entity made with them, but none of their threads, and whatever those threads
// held at the fork stays held there for good. So in such a child every use is
// refused (refuseInForkedChild), and what it drops or closes is left as it is,
// never torn down: the core itself, when the child lets go of it last, too.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "qam/Qam.h"
#include "qam/Uri.h"
#include "qam/util/OpcUaClient.h"
#include "qam/util/ProcessEnd.h"

namespace vek::qam {

class OpcUaQam : public Qam {
public:
    static std::shared_ptr<OpcUaQam> create(Properties defaults = {});
    ~OpcUaQam() override;

    // The client of the endpoint ("opc.tcp://" + authority + path), created
    // and connected on first use and shared while an entity holds it. Throws
    // std::runtime_error when the server cannot be reached, and
    // IllegalStateException in a child forked from the core's process.
    std::shared_ptr<util::OpcUaClient> getClient(const std::string& endpoint, const Properties& properties);

    // Whether this process is a child forked from the one that made the core.
    bool inForkedChild() const { return ::getpid() != process; }

    // Throws IllegalStateException, naming the fork, in such a child.
    void refuseInForkedChild() const;

    boost::asio::io_context& getIoContext() { return ioContext; }

protected:
    void* callPubSubFactory(void* fn, const std::string& uri, const PsQosList& qos,
                            const Properties& properties) override;

private:
    explicit OpcUaQam(Properties defaults);

    const pid_t process = ::getpid();
    boost::asio::io_context ioContext;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::thread loop;
    util::ProcessEnd::Parking loopParking;
    std::mutex clientsMutex;
    std::map<std::string, std::weak_ptr<util::OpcUaClient>> clients;
};

// URI profile of OPC UA publish/subscribe: "opc.tcp://host[:port][/path]?node=...".
class OpcUaUriHelper {
public:
    // True for an "opc.tcp" URI with a host.
    static bool isPubSubUri(const Uri& uri);
};

}  // namespace vek::qam
