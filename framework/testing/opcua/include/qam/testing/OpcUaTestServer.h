#pragma once
// Test helper: a real open62541 server on 127.0.0.1 with one variable per field
// of every tamric measurement ("ns=1;s=<Type>.<field>", the field's exact data
// type, readable and writable, value 0), plus the variables that show faults:
//   ns=1;s=ReadOnly.double     Double, not writable
//   ns=1;s=Wrong.int32         Int32 (a Double field mapped to it is wrong)
//   ns=1;s=Slow.double         Double; every read and write of it stalls the
//                              server for Options::slowDelay (slowCalls()
//                              counts them), so its answers come late; or,
//                              with Options::slowAnswersConcurrently, each
//                              request naming it is answered slowDelay late
//                              on its own, and the server never stalls
//   ns=1;s=Untyped.value       a scalar of any type, Int32 0 at the start (a
//                              wrongly typed value that a right one may follow)
// The server runs on its own thread from construction until stop() or
// destruction; start() brings it back on the same port.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <open62541/types.h>

namespace vek::qam::testing {

class OpcUaTestServer {
public:
    struct Options {
        std::uint32_t maxNodesPerRead = 0;   // 0: no limit
        std::uint32_t maxNodesPerWrite = 0;  // 0: no limit
        std::chrono::milliseconds slowDelay{1500};
        // The shortest publishing interval the server grants a subscription.
        std::chrono::milliseconds minPublishingInterval{10};
        // Slow.double as a server that handles requests concurrently: a relay
        // on the port, in front of the server, holds each answer naming it.
        bool slowAnswersConcurrently = false;
    };

    explicit OpcUaTestServer(int port);
    OpcUaTestServer(int port, Options options);
    ~OpcUaTestServer();
    OpcUaTestServer(const OpcUaTestServer&) = delete;
    OpcUaTestServer& operator=(const OpcUaTestServer&) = delete;

    void start();
    void stop();
    int port() const { return port_; }
    // "opc.tcp://127.0.0.1:<port>"
    std::string endpoint() const;

    // Writes value (with source time sourceTime, when not 0) through the server
    // API, as the control system would.
    void write(const std::string& nodeId, const UA_Variant& value, UA_DateTime sourceTime = 0);
    void writeDouble(const std::string& nodeId, double value, UA_DateTime sourceTime = 0);
    // Writes several nodes between two requests of the clients: a Read of all
    // of them sees either none or all of the new values (written one by one,
    // a poll in between would take a sample half old, half new).
    void writeTogether(const std::vector<std::string>& nodeIds, const std::vector<UA_Variant>& values,
                       UA_DateTime sourceTime = 0);
    // The node's current value; the caller clears it (UA_DataValue_clear).
    UA_DataValue read(const std::string& nodeId);
    // How many reads and writes of Slow.double the server has begun.
    int slowCalls() const;
    // Slow.double's delay from now on, for the requests that arrive after.
    void setSlowDelay(std::chrono::milliseconds delay);
    // How many subscriptions the clients of the server hold.
    int subscriptionCount();

    // "ns=1;s=<type>.<field>" of every field of the type, in field order.
    static std::vector<std::string> fieldNodes(const std::string& type);
    // endpoint + "?node=<id>&node=<id>..." for the given node ids.
    std::string uri(const std::vector<std::string>& nodeIds) const;
    // The URI of all fields of the type.
    std::string typeUri(const std::string& type) const { return uri(fieldNodes(type)); }

    struct Impl;

private:
    int port_;
    Options options_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vek::qam::testing
