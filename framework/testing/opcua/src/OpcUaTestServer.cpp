/*
 * Builds an open62541 server for tests and runs it on a thread of its own. start() creates the
 * server, adds one variable per row of the catalog table plus four fault nodes, starts it with
 * retries for a busy port, optionally puts an AnswerDelayRelay on the public port, and then
 * iterates the server under the `turn` mutex. read() and write() call the server API directly from
 * the caller's thread, while writeTogether() and stop() first take the server between two
 * iterations through hold() and release(). stop() joins the thread, then destroys the relay and
 * the server.
 */
#include "qam/testing/OpcUaTestServer.h"

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <open62541/plugin/log.h>
#include <open62541/server.h>
#include <open62541/server_config_default.h>

#include "AnswerDelayRelay.h"
#include "qam/testing/FreePort.h"
#include "tamric/MeasurementCatalog.h"

namespace vek::qam::testing {

namespace {

struct FieldNode {
    std::string type;
    std::string field;
    int uaType;
};

#define QAM_TEST_UA_U32 UA_TYPES_UINT32
#define QAM_TEST_UA_I32 UA_TYPES_INT32
#define QAM_TEST_UA_DOUBLE UA_TYPES_DOUBLE
#define QAM_TEST_UA_FLOAT UA_TYPES_FLOAT
#define QAM_TEST_UA_U8 UA_TYPES_BYTE

// TAMRIC_MEASUREMENTS invokes QAM_TEST_TYPE once per type, which sets `type` and expands that
// type's field list with QAM_TEST_FIELD; pasting Kind onto QAM_TEST_UA_ picks the data type, so
// DOUBLE gives UA_TYPES_DOUBLE. The table is built once, in catalog order.
const std::vector<FieldNode>& fieldNodeTable() {
    static const std::vector<FieldNode> table = [] {
        std::vector<FieldNode> rows;
        std::string type;
#define QAM_TEST_FIELD(Kind, FieldType, Accessor, field) rows.push_back({type, #field, QAM_TEST_UA_##Kind});
#define QAM_TEST_TYPE(Type, Fields) \
    type = #Type;                   \
    Fields(QAM_TEST_FIELD)
        TAMRIC_MEASUREMENTS(QAM_TEST_TYPE)
#undef QAM_TEST_TYPE
#undef QAM_TEST_FIELD
        return rows;
    }();
    return table;
}

// Only fatal errors are worth a line in a test log: clients that go away make
// the server report failed sends as errors.
void quietLog(void*, UA_LogLevel level, UA_LogCategory, const char* msg, va_list args) {
    if (level < UA_LOGLEVEL_FATAL)
        return;
    std::fprintf(stderr, "test OPC UA server: ");
    std::vfprintf(stderr, msg, args);
    std::fprintf(stderr, "\n");
}

UA_Logger quietLogger{quietLog, nullptr, nullptr};

// The UA_String views `text` without copying; the parsed id may own memory, and each caller clears
// it with UA_NodeId_clear.
UA_NodeId parseNodeId(const std::string& text) {
    UA_NodeId id;
    if (UA_NodeId_parse(&id, UA_String{text.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(text.data()))}) !=
        UA_STATUSCODE_GOOD)
        throw std::invalid_argument("bad node id " + text);
    return id;
}

}  // namespace

struct OpcUaTestServer::Impl {
    UA_Server* server = nullptr;
    std::atomic<bool> running{false};
    std::thread thread;
    // The server thread handles requests only under `turn`, one turn at a
    // time; a thread that wants the server still (writeTogether, stop)
    // counts itself in `holders`, and the server thread lets it have the
    // lock at the end of the turn instead of taking it again at once.
    std::mutex turn;
    std::condition_variable released;
    int holders = 0;  // guarded by turn, except the increment that asks for it
    // Threads blocked in hold() before they own the lock; the server thread, relocking after each
    // iteration, waits on `released` while this is nonzero instead of starting another.
    std::atomic<int> waiting{0};

    // Holds the server between two turns for the life of the returned lock.
    std::unique_lock<std::mutex> hold() {
        // Counted before locking so the server thread sees the request at its next check and gives
        // the mutex up; once the lock is won, `holders` keeps the server waiting until release().
        ++waiting;
        std::unique_lock<std::mutex> lock(turn);
        --waiting;
        ++holders;
        return lock;
    }
    // The notify after unlocking wakes the server thread to check its condition again; dropping
    // the lock without release() would leave `holders` above 0 and the server thread waiting for
    // good.
    void release(std::unique_lock<std::mutex>& lock) {
        --holders;
        lock.unlock();
        released.notify_all();
    }
    // Written by setSlowDelay() on the test thread, read by stall() on the server thread and by
    // the relay's delay callback on its thread.
    std::atomic<std::chrono::milliseconds::rep> slowDelayMs{0};
    bool stalls = true;  // else the relay delays Slow.double's answers
    std::atomic<int> slowCalls{0};
    std::unique_ptr<AnswerDelayRelay> relay;

    std::chrono::milliseconds slowDelay() const { return std::chrono::milliseconds(slowDelayMs.load()); }

    // Runs before each read and write of Slow.double; a sleep here stops the server thread, so
    // every other client's request waits with it.
    static void stall(UA_Server*, const UA_NodeId*, void* context, const UA_NodeId*, void*, const UA_NumericRange*,
                      const UA_DataValue*) {
        auto* impl = static_cast<Impl*>(context);
        ++impl->slowCalls;
        if (impl->stalls)
            std::this_thread::sleep_for(impl->slowDelay());
    }

    // An untyped variable starts with a zero of uaType and takes a scalar of any type.
    void addVariable(const std::string& name, int uaType, bool writable, bool slow, bool untyped = false) {
        UA_VariableAttributes attr = UA_VariableAttributes_default;
        const UA_DataType* type = &UA_TYPES[uaType];
        // Sixteen zeroed, 8-aligned bytes serve as a zero of every scalar type used here, the
        // largest being an 8-byte Double.
        alignas(8) unsigned char zero[16] = {};
        UA_Variant_setScalarCopy(&attr.value, zero, type);
        // An untyped node declares BaseDataType, so writes of any scalar type are accepted, while
        // its value still starts as a zero of uaType.
        attr.dataType = untyped ? UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATATYPE) : type->typeId;
        attr.valueRank = UA_VALUERANK_SCALAR;
        attr.accessLevel = UA_ACCESSLEVELMASK_READ | (writable ? UA_ACCESSLEVELMASK_WRITE : 0);
        attr.userAccessLevel = attr.accessLevel;
        attr.displayName = UA_LOCALIZEDTEXT_ALLOC("en-US", name.c_str());
        UA_NodeId id = parseNodeId("ns=1;s=" + name);
        UA_QualifiedName browseName = UA_QUALIFIEDNAME_ALLOC(1, name.c_str());
        // Only the slow node gets this Impl as node context, which its callbacks read back.
        const UA_StatusCode rc = UA_Server_addVariableNode(
            server, id, UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER), UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
            browseName, UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attr, slow ? this : nullptr, nullptr);
        // Both are cleared whether or not the add succeeded.
        UA_QualifiedName_clear(&browseName);
        UA_VariableAttributes_clear(&attr);
        if (rc != UA_STATUSCODE_GOOD) {
            UA_NodeId_clear(&id);
            throw std::runtime_error("cannot add test node " + name + ": " + UA_StatusCode_name(rc));
        }
        if (slow) {
            UA_ValueCallback callback{};
            // Places nodeContext, the Impl, in stall()'s context parameter; the same function
            // serves writes.
            callback.onRead = [](UA_Server* s, const UA_NodeId* sessionId, void* sessionContext, const UA_NodeId* nodeId,
                                 void* nodeContext, const UA_NumericRange* range, const UA_DataValue* value) {
                stall(s, sessionId, nodeContext, nodeId, sessionContext, range, value);
            };
            callback.onWrite = callback.onRead;
            UA_Server_setVariableNode_valueCallback(server, id, callback);
        }
        UA_NodeId_clear(&id);
    }
};

OpcUaTestServer::OpcUaTestServer(int port) : OpcUaTestServer(port, Options{}) {}

OpcUaTestServer::OpcUaTestServer(int port, Options options) : port_(port), options_(options) { start(); }

OpcUaTestServer::~OpcUaTestServer() { stop(); }

std::string OpcUaTestServer::endpoint() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }

void OpcUaTestServer::start() {
    // A second start() while running does nothing.
    if (impl_)
        return;
    auto impl = std::make_unique<Impl>();
    // Taken from options_, so a delay set by setSlowDelay() survives stop() and start().
    impl->slowDelayMs = options_.slowDelay.count();
    impl->stalls = !options_.slowAnswersConcurrently;
    // Behind the relay the server listens on a port of its own.
    const int serverPort = options_.slowAnswersConcurrently ? freePort() : port_;
    UA_ServerConfig config;
    // Zeroed first, so every field setMinimal leaves alone starts at zero.
    std::memset(&config, 0, sizeof config);
    config.logging = &quietLogger;
    if (UA_ServerConfig_setMinimal(&config, static_cast<UA_UInt16>(serverPort), nullptr) != UA_STATUSCODE_GOOD)
        throw std::runtime_error("cannot configure the test OPC UA server");
    config.maxNodesPerRead = options_.maxNodesPerRead;
    config.maxNodesPerWrite = options_.maxNodesPerWrite;
    config.samplingIntervalLimits.min = 10.0;
    config.publishingIntervalLimits.min = static_cast<UA_Double>(options_.minPublishingInterval.count());
    impl->server = UA_Server_newWithConfig(&config);
    if (impl->server == nullptr)
        throw std::runtime_error("cannot create the test OPC UA server");
    for (const auto& node : fieldNodeTable())
        impl->addVariable(node.type + "." + node.field, node.uaType, true, false);
    impl->addVariable("ReadOnly.double", UA_TYPES_DOUBLE, false, false);
    impl->addVariable("Wrong.int32", UA_TYPES_INT32, true, false);
    impl->addVariable("Slow.double", UA_TYPES_DOUBLE, true, true);
    impl->addVariable("Untyped.value", UA_TYPES_INT32, true, false, true);
    // The port of a server just stopped may take a moment to be free again.
    UA_StatusCode rc = UA_STATUSCODE_BAD;
    // Up to 100 attempts 50 ms apart, about five seconds, each failed one shut down before the
    // next.
    for (int attempt = 0; attempt < 100; ++attempt) {
        rc = UA_Server_run_startup(impl->server);
        if (rc == UA_STATUSCODE_GOOD)
            break;
        UA_Server_run_shutdown(impl->server);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // On failure nothing is kept: the server is deleted and impl_ stays empty.
    if (rc != UA_STATUSCODE_GOOD) {
        UA_Server_delete(impl->server);
        throw std::runtime_error(std::string("cannot start the test OPC UA server: ") + UA_StatusCode_name(rc));
    }
    if (options_.slowAnswersConcurrently) {
        // The relay's delay callback uses this raw pointer; stop() destroys the relay, joining its
        // thread, before the Impl, so the pointer is valid whenever the callback runs.
        Impl* raw = impl.get();
        try {
            impl->relay = std::make_unique<AnswerDelayRelay>(port_, serverPort, "Slow.double",
                                                             [raw] { return raw->slowDelay(); });
        } catch (...) {
            UA_Server_run_shutdown(impl->server);
            UA_Server_delete(impl->server);
            throw;
        }
    }
    impl->running = true;
    Impl* raw = impl.get();
    // Each pass takes the turn, waits while any thread is waiting for or holding it, ends once
    // running is false, else runs one iteration with the lock held.
    impl->thread = std::thread([raw] {
        for (;;) {
            std::unique_lock<std::mutex> lock(raw->turn);
            raw->released.wait(lock, [raw] { return raw->waiting == 0 && raw->holders == 0; });
            if (!raw->running)
                return;
            UA_Server_run_iterate(raw->server, true);
        }
    });
    // Set only after every step succeeded, so a throw above leaves the object stopped and start()
    // may be called again.
    impl_ = std::move(impl);
}

void OpcUaTestServer::stop() {
    if (!impl_)
        return;
    {
        // Clearing `running` under the turn guarantees the server thread sees it at its next check
        // and leaves its loop.
        auto lock = impl_->hold();
        impl_->running = false;
        impl_->release(lock);
    }
    // The thread is joined first so nothing iterates while the relay closes its connections and
    // the server shuts down.
    impl_->thread.join();
    impl_->relay.reset();
    UA_Server_run_shutdown(impl_->server);
    UA_Server_delete(impl_->server);
    impl_.reset();
}

void OpcUaTestServer::write(const std::string& nodeId, const UA_Variant& value, UA_DateTime sourceTime) {
    if (!impl_)
        throw std::logic_error("test OPC UA server stopped");
    UA_WriteValue wv;
    UA_WriteValue_init(&wv);
    wv.nodeId = parseNodeId(nodeId);
    wv.attributeId = UA_ATTRIBUTEID_VALUE;
    // A shallow copy: only the node id is cleared below, so the caller's variant stays the
    // caller's.
    wv.value.value = value;
    wv.value.hasValue = true;
    if (sourceTime != 0) {
        wv.value.sourceTimestamp = sourceTime;
        wv.value.hasSourceTimestamp = true;
    }
    const UA_StatusCode rc = UA_Server_write(impl_->server, &wv);
    UA_NodeId_clear(&wv.nodeId);
    if (rc != UA_STATUSCODE_GOOD)
        throw std::runtime_error("test server write of " + nodeId + " failed: " + UA_StatusCode_name(rc));
}

void OpcUaTestServer::writeTogether(const std::vector<std::string>& nodeIds, const std::vector<UA_Variant>& values,
                                    UA_DateTime sourceTime) {
    if (!impl_)
        throw std::logic_error("test OPC UA server stopped");
    if (nodeIds.size() != values.size())
        throw std::invalid_argument("writeTogether needs one value per node");
    // The lock is kept across all writes; write() never takes the turn itself, so it cannot block
    // on it. Both paths call release(), which also lowers `holders`.
    auto lock = impl_->hold();
    try {
        for (std::size_t i = 0; i < nodeIds.size(); ++i)
            write(nodeIds[i], values[i], sourceTime);
    } catch (...) {
        impl_->release(lock);
        throw;
    }
    impl_->release(lock);
}

void OpcUaTestServer::writeDouble(const std::string& nodeId, double value, UA_DateTime sourceTime) {
    UA_Variant v;
    // Borrows `value` without copying, which holds since write() finishes before this returns.
    UA_Variant_setScalar(&v, &value, &UA_TYPES[UA_TYPES_DOUBLE]);
    write(nodeId, v, sourceTime);
}

UA_DataValue OpcUaTestServer::read(const std::string& nodeId) {
    if (!impl_)
        throw std::logic_error("test OPC UA server stopped");
    UA_ReadValueId id;
    UA_ReadValueId_init(&id);
    id.nodeId = parseNodeId(nodeId);
    id.attributeId = UA_ATTRIBUTEID_VALUE;
    // The caller owns the returned value, source and server timestamps included.
    UA_DataValue value = UA_Server_read(impl_->server, &id, UA_TIMESTAMPSTORETURN_BOTH);
    UA_NodeId_clear(&id.nodeId);
    return value;
}

// Returns 0 while stopped; the counter belongs to the Impl, so each start() counts from 0.
int OpcUaTestServer::slowCalls() const { return impl_ ? impl_->slowCalls.load() : 0; }

void OpcUaTestServer::setSlowDelay(std::chrono::milliseconds delay) {
    // The running server uses the new delay at its next stall or the relay's next marked request.
    options_.slowDelay = delay;
    if (impl_)
        impl_->slowDelayMs = delay.count();
}

int OpcUaTestServer::subscriptionCount() {
    UA_DataValue value = read("i=2285");  // ServerDiagnosticsSummary.CurrentSubscriptionCount
    const bool counted = value.hasValue && value.value.type == &UA_TYPES[UA_TYPES_UINT32];
    // -1 is never returned: a value that is not a UInt32 leads to the throw below, after the
    // clear.
    const int count = counted ? static_cast<int>(*static_cast<UA_UInt32*>(value.value.data)) : -1;
    UA_DataValue_clear(&value);
    if (!counted)
        throw std::runtime_error("the test server does not count its subscriptions");
    return count;
}

// Scans the whole table; a type it lacks gives an empty list.
std::vector<std::string> OpcUaTestServer::fieldNodes(const std::string& type) {
    std::vector<std::string> ids;
    for (const auto& node : fieldNodeTable())
        if (node.type == type)
            ids.push_back("ns=1;s=" + node.type + "." + node.field);
    return ids;
}

std::string OpcUaTestServer::uri(const std::vector<std::string>& nodeIds) const {
    std::string text = endpoint();
    char separator = '?';
    for (const auto& id : nodeIds) {
        text += separator;
        text += "node=" + id;
        separator = '&';
    }
    return text;
}

}  // namespace vek::qam::testing
