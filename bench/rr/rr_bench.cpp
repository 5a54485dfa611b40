// Request/reply figures between two processes: AltCmds.Move through the YRK
// clients and servers, side by side with a raw DEALER/ROUTER exchange of the
// same three frames.
//
// The raw side is what a ZeroMQ programmer would write for this exchange:
// the client sends the three frames on a DEALER connected to the server and
// blocks in recv for the reply (pipelined: keeps a window of requests out and
// takes each reply with a blocking recv); the server blocks in recv on its
// ROUTER, parses the YrkHeader for the request id and sends the reply at
// once. Both parse what they need of the messages, the client the reply's
// result. The sockets keep ZeroMQ's default high-water marks, as the YRK
// client's and server's sockets do.
//
//   rr_bench                 runs everything and prints the figures
//   rr_bench --server KIND   (internal) serves KIND = yrk | raw, prints its port
//   rr_bench --pipelined-only SECONDS
//                            YRK/YRK pipelined calls alone for about SECONDS, a
//                            rate per round of calls: a steady load to profile
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <zmq.hpp>

#include "../BenchSupport.h"
#include "qam/testing/FreePort.h"
#include "Vorel.pb.h"
#include "qam/YrkQam.h"
#include "qam/rr/YrkServer.h"
#include "qam/util/YrkFrames.h"
#include "vorel/CommandInterfaces.h"
#include "yrk.pb.h"

// Each client factory returns a newly created client as a raw pointer; every caller here wraps it
// in a std::unique_ptr at once, so the caller owns and destroys it.
extern "C" vorel::AltCmdsAsync* generated_yrk_Client_vorel_AltCmdsAsync(
    const vek::qam::Uri&, const std::vector<std::shared_ptr<vek::qam::rr::qos::QoS>>&,
    const vek::qam::Qam::Properties&, const std::shared_ptr<vek::qam::YrkQam>&);
extern "C" vorel::AltCmdsSync* generated_yrk_Client_vorel_AltCmdsSync(
    const vek::qam::Uri&, const std::vector<std::shared_ptr<vek::qam::rr::qos::QoS>>&,
    const vek::qam::Qam::Properties&, const std::shared_ptr<vek::qam::YrkQam>&);
// Registers an AltCmds implementation on the server under a service name; the only call here
// passes nullptr for the void* argument and the Qam as a non-const shared_ptr lvalue.
extern "C" void generated_yrk_Server_registerService_vorel_AltCmds(vek::qam::rr::YrkServer*,
                                                                    const std::shared_ptr<vek::qam::rr::RrEntity>&,
                                                                    const std::string&, void*,
                                                                    std::shared_ptr<vek::qam::Qam>&);

namespace {

using Clock = std::chrono::steady_clock;
// Round trips run before any timing, so connection setup and first-call costs stay out of the
// percentiles.
constexpr int kWarmup = 1000;
constexpr int kRoundTrips = 10000;
constexpr int kPipelined = 50000;
// At most this many requests are outstanding at once in both pipelined loops, YRK and raw alike,
// so the two pipelined rates are comparable.
constexpr std::size_t kWindow = 256;
// Used both as the path of the YRK URI and, hashed, in the raw client's first frame, so both kinds
// of client address the same service.
const std::string kService = "/AltCmds";

// The server's implementation: Move answers at once.
struct Axis : vorel::AltCmds {
    // Every method answers at once; only Move's reply is ever checked.
    std::string ForwardCommand(vorel::AltForwardCommandId) override { return "ok"; }
    std::string SetForwardCommandParam(const std::shared_ptr<vorel::AltForwardCommandParam>&) override { return "ok"; }
    std::string Reset() override { return "ok"; }
    std::string Enable() override { return "ok"; }
    std::string Disable() override { return "ok"; }
    std::string InitEncoders() override { return "ok"; }
    // Both clients compare against "moved", and moveReplyBytes puts the same string into the raw
    // server's reply.
    std::string Move(double) override { return "moved"; }
    std::string MoveVelocity(double) override { return "ok"; }
};

using vek::qam::testing::freePort;

// The body frame of a raw Move request; mutable_header() creates an empty header submessage so
// that the field is set in the serialized bytes.
std::string moveRequestBytes() {
    generated::yrk::vorel::AltCmds_Request request;
    request.mutable_header();
    request.mutable_data()->mutable_move()->set_presetargs(1.5);
    return request.SerializeAsString();
}

// The body frame the raw server sends for every request, built once with a COMPLETED code and the
// return value "moved".
std::string moveReplyBytes() {
    generated::yrk::vorel::AltCmds_Reply reply;
    reply.mutable_header()->set_code(vek::qam::yrk::rr::COMPLETED);
    reply.mutable_data()->mutable_move()->set_retval("moved");
    return reply.SerializeAsString();
}

// Never returns: pause() in a loop keeps the process alive until stopServer's SIGTERM ends it.
[[noreturn]] void serveYrk(int port) {
    auto qam = vek::qam::YrkQam::create();
    // The registration takes a non-const shared_ptr<Qam>&, so a converted copy of the YrkQam
    // pointer is needed as an lvalue.
    std::shared_ptr<vek::qam::Qam> qamRef = qam;
    auto server = std::make_shared<vek::qam::rr::YrkServer>(qam, qam->context(), "127.0.0.1:" + std::to_string(port));
    generated_yrk_Server_registerService_vorel_AltCmds(server.get(), std::make_shared<Axis>(), kService, nullptr,
                                                        qamRef);
    // The port is written only after registration, and std::endl flushes it so that the parent's
    // fscanf on the pipe sees it.
    std::cout << port << std::endl;
    for (;;)
        pause();
}

// A ROUTER that answers each request with the reply the YRK server would send.
[[noreturn]] void serveRaw(int port) {
    zmq::context_t context;
    zmq::socket_t router(context, zmq::socket_type::router);
    router.bind("tcp://127.0.0.1:" + std::to_string(port));
    const std::string reply = moveReplyBytes();
    std::cout << port << std::endl;
    // A ROUTER puts the sender's identity before the DEALER's three frames, so each request
    // arrives as four frames: identity, frame0, header, body.
    zmq::message_t id, frame0, header, body;
    for (;;) {
        (void)router.recv(id);
        (void)router.recv(frame0);
        (void)router.recv(header);
        (void)router.recv(body);
        // Only the request's sample sequence number is copied into the reply header; everything
        // else in it stays default.
        vek::qam::yrk::rr::YrkHeader in;
        in.ParseFromArray(header.data(), static_cast<int>(header.size()));
        vek::qam::yrk::rr::YrkHeader out;
        out.set_sampleseq(in.sampleseq());
        std::string outHeader = out.SerializeAsString();
        // The identity frame goes first so the ROUTER routes the reply back to the requesting
        // DEALER, and frame0 is echoed unchanged.
        router.send(id, zmq::send_flags::sndmore);
        router.send(frame0, zmq::send_flags::sndmore);
        router.send(zmq::buffer(outHeader), zmq::send_flags::sndmore);
        router.send(zmq::buffer(reply), zmq::send_flags::none);
    }
}

// A server process of the given kind; returns its pid and port.
std::pair<pid_t, int> startServer(const char* self, const char* kind) {
    // The child's stdout is redirected into this pipe, so the parent can read the port the child
    // prints.
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    // In the child: stdout becomes the pipe's write end and the program re-executes itself in
    // --server mode; _exit(127) ends the child if execl fails, without running the parent's
    // destructors or atexit handlers.
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        execl(self, self, "--server", kind, static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent closes its copy of the write end, so if the child dies before printing, fscanf
    // sees end of file and this throws instead of blocking.
    close(fds[1]);
    FILE* in = fdopen(fds[0], "r");
    int port = 0;
    if (fscanf(in, "%d", &port) != 1)
        throw std::runtime_error(std::string("server ") + kind + " did not start");
    fclose(in);
    return {pid, port};
}

// SIGTERM's default action ends the server's pause loop; waitpid then reaps the child, so no
// zombie remains.
void stopServer(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// Latencies in microseconds from measureLatency and a rate from measurePipelined, both filled into
// one Figures per client/server pairing.
struct Figures {
    double medianUs = 0, p99Us = 0, callsPerSecond = 0;
    // CPU microseconds per pipelined call, by thread name, on either side.
    std::map<std::string, double> clientCpu, serverCpu;
    // Over the round trips, by thread name, on either side: what kept the
    // threads from running at once.
    std::map<std::string, bench::ThreadWaits> clientWaits, serverWaits;
};

// Runs the pipelined calls and records, besides their rate, what each thread
// of the client (this process) and of the server spent on them.
template <class Pipeline>
void measurePipelined(Figures& f, pid_t server, Pipeline pipeline) {
    // Per-thread CPU times of both processes are taken just before and after the calls, so only
    // the pipelined run is counted.
    const auto clientBefore = bench::threadTimes(), serverBefore = bench::threadTimes(server);
    const auto start = Clock::now();
    pipeline();
    // For example, 50000 calls in 0.5 s give 100000 calls per second.
    f.callsPerSecond = kPipelined / std::chrono::duration<double>(Clock::now() - start).count();
    const auto clientAfter = bench::threadTimes(), serverAfter = bench::threadTimes(server);
    // A thread's CPU time over the run is spread over the calls: 0.1 s over 50000 calls is 2
    // microseconds per call.
    for (const auto& [name, seconds] : bench::threadSeconds(clientBefore, clientAfter))
        f.clientCpu[name] = seconds * 1e6 / kPipelined;
    for (const auto& [name, seconds] : bench::threadSeconds(serverBefore, serverAfter))
        f.serverCpu[name] = seconds * 1e6 / kPipelined;
}

template <class RoundTrip>
void measureLatency(Figures& f, pid_t server, RoundTrip roundTrip) {
    for (int i = 0; i < kWarmup; ++i)
        roundTrip();
    // Waits are sampled only around the timed loop, after the warm-up.
    const auto clientBefore = bench::threadWaits(), serverBefore = bench::threadWaits(server);
    std::vector<double> us;
    us.reserve(kRoundTrips);
    for (int i = 0; i < kRoundTrips; ++i) {
        auto start = Clock::now();
        roundTrip();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    f.clientWaits = bench::threadWaitGrowth(clientBefore, bench::threadWaits());
    f.serverWaits = bench::threadWaitGrowth(serverBefore, bench::threadWaits(server));
    // With 10000 samples the median is the element at index 5000 and the p99 the one at index
    // 10000 * 99 / 100 = 9900.
    std::sort(us.begin(), us.end());
    f.medianUs = us[us.size() / 2];
    f.p99Us = us[us.size() * 99 / 100];
}

// CPU seconds spent over 2 s by this process, holding a connected YRK client,
// and by the server process, when nothing is asked.
std::pair<double, double> idleCpuSeconds(int port, pid_t server) {
    // A single Move confirms the client is connected, and a 100 ms pause lets that call's work
    // finish before the idle interval starts.
    auto qam = vek::qam::YrkQam::create();
    vek::qam::Uri uri("yrk://127.0.0.1:" + std::to_string(port) + kService);
    std::unique_ptr<vorel::AltCmdsSync> client(generated_yrk_Client_vorel_AltCmdsSync(uri, {}, {}, qam));
    client->asyncConnect().wait();
    if (client->Move(1.5) != "moved")
        throw std::runtime_error("unexpected reply");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double clientBefore = bench::cpuSeconds(), serverBefore = bench::cpuSeconds(server);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return {bench::cpuSeconds() - clientBefore, bench::cpuSeconds(server) - serverBefore};
}

// Issues kPipelined calls while keeping at most kWindow futures outstanding: once the window is
// full, it waits on the oldest before issuing the next, then drains what remains, so every reply
// is awaited in issue order.
template <class Client>
void runPipelined(Client& async) {
    std::deque<vek::qam::future<std::string>> inFlight;
    for (int i = 0; i < kPipelined; ++i) {
        if (inFlight.size() == kWindow) {
            inFlight.front().get();
            inFlight.pop_front();
        }
        inFlight.push_back(async.Move(1.5));
    }
    while (!inFlight.empty()) {
        inFlight.front().get();
        inFlight.pop_front();
    }
}

// Measures latency with a synchronous client, then the pipelined rate with an asynchronous one;
// both use one Qam, and the braces destroy the synchronous client before the asynchronous one is
// created.
Figures measureYrk(int port, pid_t server) {
    Figures f;
    auto qam = vek::qam::YrkQam::create();
    vek::qam::Uri uri("yrk://127.0.0.1:" + std::to_string(port) + kService);
    {
        std::unique_ptr<vorel::AltCmdsSync> sync(generated_yrk_Client_vorel_AltCmdsSync(uri, {}, {}, qam));
        sync->asyncConnect().wait();
        measureLatency(f, server, [&] {
            if (sync->Move(1.5) != "moved")
                throw std::runtime_error("unexpected reply");
        });
    }
    std::unique_ptr<vorel::AltCmdsAsync> async(generated_yrk_Client_vorel_AltCmdsAsync(uri, {}, {}, qam));
    async->asyncConnect().wait();
    measurePipelined(f, server, [&] { runPipelined(*async); });
    return f;
}

// Starts its own YRK server and runs pipelined rounds until the time is up, printing both pids and
// one rate per round as a steady load for profiling.
void profilePipelined(const char* self, double seconds) {
    auto [pid, port] = startServer(self, "yrk");
    {
        auto qam = vek::qam::YrkQam::create();
        vek::qam::Uri uri("yrk://127.0.0.1:" + std::to_string(port) + kService);
        std::unique_ptr<vorel::AltCmdsAsync> async(generated_yrk_Client_vorel_AltCmdsAsync(uri, {}, {}, qam));
        async->asyncConnect().wait();
        std::printf("client pid %d, server pid %d\n", static_cast<int>(getpid()), static_cast<int>(pid));
        std::fflush(stdout);
        // The deadline is checked only between rounds, so the last round can run past it.
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < end) {
            const auto start = Clock::now();
            runPipelined(*async);
            std::printf("%.0f calls/s\n", kPipelined / std::chrono::duration<double>(Clock::now() - start).count());
            std::fflush(stdout);
        }
    }
    stopServer(pid);
}

// Speaks the same exchange without YRK: the DEALER sends frame0, a header and the request body,
// and the ROUTER side adds the identity frame.
Figures measureRaw(int port, pid_t server) {
    Figures f;
    zmq::context_t context;
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    dealer.connect("tcp://127.0.0.1:" + std::to_string(port));
    const std::string frame0 = vek::qam::util::createFrame0(vek::qam::util::topicNameHash(kService));
    const std::string request = moveRequestBytes();
    // Each request gets the next sequence number; the counter keeps running across the latency and
    // pipelined phases.
    std::uint32_t seq = 0;
    auto send = [&] {
        vek::qam::yrk::rr::YrkHeader header;
        header.set_sampleseq(seq++);
        header.set_typehash(0x95cf857a);
        std::string headerFrame = header.SerializeAsString();
        dealer.send(zmq::buffer(frame0), zmq::send_flags::sndmore);
        dealer.send(zmq::buffer(headerFrame), zmq::send_flags::sndmore);
        dealer.send(zmq::buffer(request), zmq::send_flags::none);
    };
    // All three reply frames are received into one message, so after the loop it holds the last
    // frame, the body, which is the only one parsed.
    auto receive = [&] {
        zmq::message_t frame;
        for (int i = 0; i < 3; ++i)
            (void)dealer.recv(frame);
        generated::yrk::vorel::AltCmds_Reply reply;
        reply.ParseFromArray(frame.data(), static_cast<int>(frame.size()));
        if (reply.data().move().retval() != "moved")
            throw std::runtime_error("unexpected raw reply");
    };
    measureLatency(f, server, [&] {
        send();
        receive();
    });
    // Counts outstanding requests with the same window rule as runPipelined, receiving one reply
    // whenever kWindow requests are out.
    std::size_t inFlight = 0;
    measurePipelined(f, server, [&] {
        for (int i = 0; i < kPipelined; ++i) {
            if (inFlight == kWindow) {
                receive();
                --inFlight;
            }
            send();
            ++inFlight;
        }
        while (inFlight > 0) {
            receive();
            --inFlight;
        }
    });
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    log4cplus::Initializer logging;
    log4cplus::BasicConfigurator::doConfigure();
    // Only fatal messages are logged, so log output does not disturb the printed figures or the
    // port the server writes to its stdout.
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::FATAL_LOG_LEVEL);
    // This branch never returns, since both serve functions loop forever; any kind other than
    // "yrk" serves raw.
    if (argc == 3 && std::string(argv[1]) == "--server") {
        int port = freePort();
        if (std::string(argv[2]) == "yrk")
            serveYrk(port);
        serveRaw(port);
    }
    if (argc == 3 && std::string(argv[1]) == "--pipelined-only") {
        profilePipelined(argv[0], std::stod(argv[2]));
        return 0;
    }
    // Both sides, then each YRK side against the raw other side, to tell
    // where the time goes.
    const std::string loadBefore = bench::loadAverage();
    // The YRK server is measured from a YRK client, then from a raw client, then idle; only after
    // that is it stopped and the raw server started.
    auto [yrkPid, yrkPort] = startServer(argv[0], "yrk");
    Figures yrk = measureYrk(yrkPort, yrkPid);
    Figures rawClientYrkServer = measureRaw(yrkPort, yrkPid);
    const auto [clientIdle, serverIdle] = idleCpuSeconds(yrkPort, yrkPid);
    stopServer(yrkPid);
    auto [rawPid, rawPort] = startServer(argv[0], "raw");
    Figures raw = measureRaw(rawPort, rawPid);
    Figures yrkClientRawServer = measureYrk(rawPort, rawPid);
    stopServer(rawPid);

    std::printf("AltCmds.Move between two processes (%d round trips, %d pipelined calls, window %zu)\n",
                kRoundTrips, kPipelined, kWindow);
    std::printf("%-26s %12s %12s %16s\n", "client / server", "median [us]", "p99 [us]", "pipelined [1/s]");
    auto row = [](const char* name, const Figures& f) {
        std::printf("%-26s %12.1f %12.1f %16.0f\n", name, f.medianUs, f.p99Us, f.callsPerSecond);
    };
    row("YRK / YRK", yrk);
    row("raw / raw", raw);
    row("YRK client / raw server", yrkClientRawServer);
    row("raw client / YRK server", rawClientYrkServer);
    // Ratios above 1 for latency, or below 1 for the rate, mean YRK is slower; for example,
    // medians of 30 and 25 microseconds give 1.20.
    std::printf("%-26s %12.2f %12.2f %16.2f\n", "ratio YRK / raw", yrk.medianUs / raw.medianUs,
                yrk.p99Us / raw.p99Us, yrk.callsPerSecond / raw.callsPerSecond);
    std::printf("\nCPU per pipelined call [us] by thread (client | server):\n");
    auto cpuRow = [](const char* name, const Figures& f) {
        std::printf("%-26s", name);
        for (const auto& [thread, us] : f.clientCpu)
            if (us >= 0.05)
                std::printf(" %s %.2f", thread.c_str(), us);
        std::printf(" |");
        for (const auto& [thread, us] : f.serverCpu)
            if (us >= 0.05)
                std::printf(" %s %.2f", thread.c_str(), us);
        std::printf("\n");
    };
    cpuRow("YRK / YRK", yrk);
    cpuRow("raw / raw", raw);
    cpuRow("YRK client / raw server", yrkClientRawServer);
    cpuRow("raw client / YRK server", rawClientYrkServer);
    std::printf("\nPer round trip by thread (client | server): microseconds waited for a CPU, sleeps,\n"
                "preemptions and yields:\n");
    auto waitRow = [](const char* name, const Figures& f) {
        std::printf("%-26s", name);
        auto side = [](const std::map<std::string, bench::ThreadWaits>& waits) {
            for (const auto& [thread, w] : waits)
                if (w.voluntary + w.involuntary >= kRoundTrips / 20)
                    std::printf(" %s %.1f/%.2f/%.2f", thread.c_str(), w.queuedNs / 1e3 / kRoundTrips,
                                static_cast<double>(w.voluntary) / kRoundTrips,
                                static_cast<double>(w.involuntary) / kRoundTrips);
        };
        side(f.clientWaits);
        std::printf(" |");
        side(f.serverWaits);
        std::printf("\n");
    };
    waitRow("YRK / YRK", yrk);
    waitRow("raw / raw", raw);
    waitRow("YRK client / raw server", yrkClientRawServer);
    waitRow("raw client / YRK server", rawClientYrkServer);
    std::printf("\nidle, a connected client and its server, nothing asked: client %.4f, server %.4f CPU s over 2 s\n",
                clientIdle, serverIdle);
    std::printf("load average before %s, after %s\n", loadBefore.c_str(), bench::loadAverage().c_str());
    // The targets are only printed; nothing here compares the figures with them or changes the
    // exit status.
    std::printf("targets: median ratio <= 1.3, p99 ratio <= 2, pipelined ratio >= 0.6\n");
    return 0;
}
