// Publish and poll round trip of AltMeasurements (eight nodes) against an
// open62541 server in another process (opcua_test_server, started here), side
// by side in one run:
//   plug-in publish  Publisher<AltMeasurements>::publish with a timeout, made
//                    by the qam core as an application makes it: one Write of
//                    the eight nodes, waiting for its response;
//   raw publish      UA_Client_Service_write with the same eight WriteValues;
//   plug-in poll     one poll of the queued subscriber's poller: one Read of
//                    the eight nodes, checks, a new sample delivered to the
//                    subscriber queue;
//   raw poll         UA_Client_Service_read of the eight nodes, status checks,
//                    the values copied into a struct.
// Rounds alternate between the two sides; each figure is the median of the
// rounds' mean times per operation.
//
//   opcua_bench [--ops N] [--rounds M]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/plugin/log.h>

#include "qam/ZocFactory.h"
#include "qam/ps/OpcUaSubscriber.h"
#include "qam/ps/Publisher.h"
#include "qam/testing/FreePort.h"
#include "tamric/TamricTypeTraits.h"
#include "tamric/opcua/TamricOpcUaDataTypes.h"

namespace vek::qam::ps {
// The bench drives the poller's poll() itself, as its timer would.
struct OpcUaSubscriberAccess {
    // Runs a single poll of the subscriber's poller on the calling thread, the work its timer
    // would do; lastTimestamp is cleared before every call, not once, so that each poll of the
    // unchanging server values counts as new and puts a sample on the subscriber's queue.
    template <class T, class ST>
    static void pollOnce(OpcUaSubscriber<T, ST>& subscriber) {
        auto& poller = *subscriber.poller;
        poller.lastTimestamp = 0;  // the server's values do not change: deliver every read
        poller.poll();
    }
};
}  // namespace vek::qam::ps

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Alt = tamric::AltMeasurements;
using AltImpl = generated::opcua::tamric::AltMeasurements;

// Expands TAMRIC_ALTMEASUREMENTS_FIELDS with BENCH_NODE into one "AltMeasurements.<field>" string
// per field, in field order; RawClient's type and data tables list eight entries and rely on this
// same order.
const char* const nodeNames[] = {
#define BENCH_NODE(Kind, FieldType, Accessor, field) "AltMeasurements." #field,
    TAMRIC_ALTMEASUREMENTS_FIELDS(BENCH_NODE)
#undef BENCH_NODE
};
// The number of node names, taken from the array itself; it sizes every request and is the result
// count each response must match.
constexpr std::size_t nodeCount = sizeof nodeNames / sizeof nodeNames[0];

// The server process: started with a pipe on its stdin (closing it stops the
// server) and one on its stdout ("ready").
struct ServerProcess {
    // Stays -1 until fork; the destructor waits on it.
    pid_t pid = -1;
    int stdinFd = -1;

    // Starts opcua_test_server from the benchmark's own directory and blocks until it says
    // "ready"; for "/x/opcua_bench" the program becomes "/x/opcua_test_server", and with no slash
    // in the path rfind gives npos, npos + 1 wraps to 0 and the bare name is used.
    explicit ServerProcess(int port) {
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0)
            throw std::runtime_error("cannot find the benchmark's own path");
        self[n] = 0;
        std::string program = std::string(self);
        program = program.substr(0, program.rfind('/') + 1) + "opcua_test_server";
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            throw std::runtime_error("pipe failed");
        pid = fork();
        // In the child, the pipes become stdin and stdout; closing in[1] here means the server
        // sees end of input once the parent closes its end. If execl fails, the child exits with
        // 127 and the parent's read of "ready" fails.
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            const std::string portText = std::to_string(port);
            execl(program.c_str(), program.c_str(), portText.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // The parent drops the child's ends; with out[1] closed, a server that dies early makes
        // the read return short and the constructor throws rather than blocking.
        close(in[0]);
        close(out[1]);
        stdinFd = in[1];
        char buffer[16] = {};
        if (read(out[0], buffer, 5) != 5 || std::strncmp(buffer, "ready", 5) != 0)
            throw std::runtime_error("the server process did not start: " + program);
        close(out[0]);
    }

    // Closing the server's stdin is its stop signal; waitpid then reaps the process.
    ~ServerProcess() {
        close(stdinFd);
        int status = 0;
        waitpid(pid, &status, 0);
    }
};

// Discards every log message; RawClient hands it to its client config.
UA_Logger silentLogger{[](void*, UA_LogLevel, UA_LogCategory, const char*, va_list) {}, nullptr, nullptr};

// The eight node values in node order: the source of raw writes and the target of raw reads.
struct Plain {
    UA_UInt32 status;
    UA_Int32 errorCode;
    UA_Double posActual, posIdeal;
    UA_Float velActual, velRef;
    UA_Double goToPos;
    UA_Byte commandByte;
};

// The best plain client code: one connected UA_Client, the request arrays
// built once, one synchronous service call per operation.
class RawClient {
public:
    // Zeroes the config and sets the silent logger before applying defaults, then builds node ids,
    // read ids and write values once; readIds and writes share the ids in nodes, which alone are
    // freed in the destructor.
    explicit RawClient(const std::string& endpoint) {
        UA_ClientConfig config;
        std::memset(&config, 0, sizeof config);
        config.logging = &silentLogger;
        UA_ClientConfig_setDefault(&config);
        client = UA_Client_newWithConfig(&config);
        if (UA_Client_connect(client, endpoint.c_str()) != UA_STATUSCODE_GOOD)
            throw std::runtime_error("raw client cannot connect");
        for (std::size_t i = 0; i < nodeCount; ++i) {
            nodes[i] = UA_NODEID_STRING_ALLOC(1, nodeNames[i]);
            UA_ReadValueId_init(&readIds[i]);
            readIds[i].nodeId = nodes[i];
            readIds[i].attributeId = UA_ATTRIBUTEID_VALUE;
            UA_WriteValue_init(&writes[i]);
            writes[i].nodeId = nodes[i];
            writes[i].attributeId = UA_ATTRIBUTEID_VALUE;
            writes[i].value.hasValue = true;
        }
        // Both tables follow nodeNames' order, so index i pairs each node with its type and its
        // field in sample.
        const UA_DataType* types[nodeCount] = {&UA_TYPES[UA_TYPES_UINT32], &UA_TYPES[UA_TYPES_INT32],
                                               &UA_TYPES[UA_TYPES_DOUBLE], &UA_TYPES[UA_TYPES_DOUBLE],
                                               &UA_TYPES[UA_TYPES_FLOAT],  &UA_TYPES[UA_TYPES_FLOAT],
                                               &UA_TYPES[UA_TYPES_DOUBLE], &UA_TYPES[UA_TYPES_BYTE]};
        void* data[nodeCount] = {&sample.status,   &sample.errorCode, &sample.posActual, &sample.posIdeal,
                                 &sample.velActual, &sample.velRef,   &sample.goToPos,   &sample.commandByte};
        // Each write variant points at a field of sample without copying; NODELETE keeps clearing
        // a variant from freeing that member, so publish only changes sample before sending.
        for (std::size_t i = 0; i < nodeCount; ++i) {
            UA_Variant_setScalar(&writes[i].value.value, data[i], types[i]);
            writes[i].value.value.storageType = UA_VARIANT_DATA_NODELETE;
        }
    }

    ~RawClient() {
        UA_Client_disconnect(client);
        UA_Client_delete(client);
        for (auto& n : nodes)
            UA_NodeId_clear(&n);
    }

    // Only posActual changes per call. The timestamp is seconds after the Unix epoch in 100 ns
    // ticks: 1.8e9 s gives UA_DATETIME_UNIX_EPOCH + 1.8e16.
    void publish(double seconds) {
        sample.posActual = seconds;
        const UA_DateTime stamp = UA_DATETIME_UNIX_EPOCH + static_cast<UA_DateTime>(seconds * UA_DATETIME_SEC);
        for (auto& w : writes) {
            w.value.sourceTimestamp = stamp;
            w.value.hasSourceTimestamp = true;
        }
        // The request only borrows the writes array, so it is not cleared; the response, which the
        // call allocates, is.
        UA_WriteRequest request;
        UA_WriteRequest_init(&request);
        request.nodesToWrite = writes;
        request.nodesToWriteSize = nodeCount;
        UA_WriteResponse response = UA_Client_Service_write(client, request);
        // Success needs a good service result, exactly one result per node and every result good.
        bool good = response.responseHeader.serviceResult == UA_STATUSCODE_GOOD && response.resultsSize == nodeCount;
        for (std::size_t i = 0; good && i < response.resultsSize; ++i)
            good = response.results[i] == UA_STATUSCODE_GOOD;
        UA_WriteResponse_clear(&response);
        if (!good)
            throw std::runtime_error("raw write failed");
    }

    // Reads all eight values with both timestamps and copies them out only when every result is
    // good, casting by the types table's order.
    Plain poll() {
        UA_ReadRequest request;
        UA_ReadRequest_init(&request);
        request.nodesToRead = readIds;
        request.nodesToReadSize = nodeCount;
        request.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
        UA_ReadResponse response = UA_Client_Service_read(client, request);
        bool good = response.responseHeader.serviceResult == UA_STATUSCODE_GOOD && response.resultsSize == nodeCount;
        for (std::size_t i = 0; good && i < nodeCount; ++i)
            good = response.results[i].status == UA_STATUSCODE_GOOD;
        Plain got{};
        if (good) {
            UA_DataValue* r = response.results;
            got.status = *static_cast<UA_UInt32*>(r[0].value.data);
            got.errorCode = *static_cast<UA_Int32*>(r[1].value.data);
            got.posActual = *static_cast<UA_Double*>(r[2].value.data);
            got.posIdeal = *static_cast<UA_Double*>(r[3].value.data);
            got.velActual = *static_cast<UA_Float*>(r[4].value.data);
            got.velRef = *static_cast<UA_Float*>(r[5].value.data);
            got.goToPos = *static_cast<UA_Double*>(r[6].value.data);
            got.commandByte = *static_cast<UA_Byte*>(r[7].value.data);
        }
        // The response is cleared before any throw, so a failed read frees it as well.
        UA_ReadResponse_clear(&response);
        if (!good)
            throw std::runtime_error("raw read failed");
        return got;
    }

private:
    UA_Client* client = nullptr;
    UA_NodeId nodes[nodeCount];
    UA_ReadValueId readIds[nodeCount];
    UA_WriteValue writes[nodeCount];
    Plain sample{};
};

// Mean microseconds per call of op over ops calls, each given its index: 2000 calls in 500 ms give
// 250 us.
template <class F>
double microsPerOp(int ops, F&& op) {
    const auto start = Clock::now();
    for (int i = 0; i < ops; ++i)
        op(i);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / ops;
}

// The upper middle element for an even count: {1, 2, 3, 4} gives 3; with seven rounds, index 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    log4cplus::Initializer logging;
    log4cplus::BasicConfigurator::doConfigure();
    // Setting OPCUA_BENCH_LOG lowers the threshold from fatal to warnings.
    log4cplus::Logger::getRoot().setLogLevel(std::getenv("OPCUA_BENCH_LOG") ? log4cplus::WARN_LOG_LEVEL
                                                                             : log4cplus::FATAL_LOG_LEVEL);
    int ops = 2000, rounds = 7;
    // Options come in flag and value pairs; unknown flags and a trailing lone argument are
    // ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--ops") == 0)
            ops = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::atoi(argv[i + 1]);
    }
    // A write to a closed socket or pipe then returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    const int port = vek::qam::testing::freePort();
    ServerProcess server(port);
    const std::string endpoint = "opc.tcp://127.0.0.1:" + std::to_string(port);
    // Adds one node parameter per name:
    // "...?node=ns=1;s=AltMeasurements.<first>&node=ns=1;s=AltMeasurements.<second>" and so on.
    std::string uri = endpoint;
    for (std::size_t i = 0; i < nodeCount; ++i)
        uri += std::string(i == 0 ? "?" : "&") + "node=ns=1;s=" + nodeNames[i];

    RawClient raw(endpoint);
    vek::qam::ZocFactory factory;
    auto publisher = factory.getPublisher<Alt>(uri, {}, {});
    auto sample = publisher->createDataEntity();
    // The factory's Qam for the same uri is handed to the subscriber built directly here, so the
    // poller can be reached through OpcUaSubscriberAccess.
    auto qam = std::static_pointer_cast<vek::qam::OpcUaQam>(factory.getQam(uri));
    // Polls only when told: the first periodic read comes at once, the next in an hour.
    auto subscriber = std::make_shared<vek::qam::ps::OpcUaSubscriber<Alt, AltImpl>>(
        vek::qam::Uri(uri), std::vector<std::shared_ptr<vek::qam::ps::qos::QoS>>{},
        vek::qam::Qam::Properties{{"opc.ps.usePollSubscriber", "1"}, {"opc.ps.pollingPeriodMs", "3600000"}}, qam);
    // The 200 ms pause gives the first periodic read, which comes at once, time to finish before
    // anything is timed.
    subscriber->initialized();
    std::this_thread::sleep_for(200ms);

    std::vector<double> pluginPublish, rawPublish, pluginPoll, rawPoll;
    // Every raw read adds into sink and main's exit code depends on it, so the reads are used.
    double sink = 0;
    // Within each round the raw and plug-in sides alternate, publish then poll, so drifting load
    // affects both alike.
    for (int round = -1; round < rounds; ++round) {  // round -1 warms up
        const double raw1 = microsPerOp(ops, [&](int i) { raw.publish(1.8e9 + i); });
        const double plug1 = microsPerOp(ops, [&](int i) {
            sample->setHQT_Interface_altAxis_fast_status_pos_actual(i);
            publisher->publish(1.8e9 + i, *sample, 5000ms);
        });
        const double raw2 = microsPerOp(ops, [&](int) { sink += raw.poll().posActual; });
        const double plug2 = microsPerOp(ops, [&](int i) {
            vek::qam::ps::OpcUaSubscriberAccess::pollOnce(*subscriber);
            // Draining at i = 255, 511 and so on bounds the queue that each pollOnce adds to.
            if (i % 256 == 255)
                subscriber->read(0);  // keeps the queue short, as a reader would
        });
        // Empties what the round's polls left before the next round.
        subscriber->read(0);
        if (round < 0)
            continue;
        rawPublish.push_back(raw1);
        pluginPublish.push_back(plug1);
        rawPoll.push_back(raw2);
        pluginPoll.push_back(plug2);
    }
    // Ratios above 1 mean the plug-in took longer per operation than raw open62541.
    const double pp = median(pluginPublish), rp = median(rawPublish);
    const double pq = median(pluginPoll), rq = median(rawPoll);
    std::printf("AltMeasurements over OPC UA, server in another process, %d ops x %d rounds (median of rounds)\n",
                ops, rounds);
    std::printf("  publish (Write of 8 nodes, waiting for the response)\n");
    std::printf("    plug-in %8.1f us/op   raw open62541 %8.1f us/op   ratio %.2f\n", pp, rp, pp / rp);
    std::printf("  poll round trip (Read of 8 nodes, checked, converted)\n");
    std::printf("    plug-in %8.1f us/op   raw open62541 %8.1f us/op   ratio %.2f\n", pq, rq, pq / rq);
    publisher->close();
    subscriber->close();
    // Exits with 1 only if the summed posActual values came out negative.
    return sink < 0 ? 1 : 0;
}
