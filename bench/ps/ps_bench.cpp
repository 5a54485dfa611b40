// Publication throughput and ping-pong latency of AltAz between two processes
// over TCP loopback: once through the plug-ins (publisher and subscriber made
// by the qam core, as an application makes them) and once as a raw cppzmq
// PUB/SUB exchange of the same three frames (topic-id frame, YrkHeader, AltAz
// message). Prints both and their ratio.
//
// The raw side is what a ZeroMQ programmer would write for this exchange: the
// publisher sends the three frames on its PUB socket; the receiver blocks in
// recv on its SUB socket (a receive timeout only ends a silent stream) and
// parses the YrkHeader, whose source time tells warm-up from measured
// samples; the echo of the ping-pong forwards each message as it comes. No
// poll before a message. The sockets carry the plug-in's high-water marks.
//
//   ps_bench [--samples N] [--rounds M]
//
// The program starts a copy of itself as the peer process and steers it over a
// PAIR control socket.
#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <zmq.hpp>

#include "../BenchSupport.h"
#include "qam/testing/FreePort.h"
#include "qam/YrkQam.h"
#include "qam/ZocFactory.h"
#include "qam/ps/Publisher.h"
#include "qam/ps/Subscriber.h"
#include "qam/ps/YrkDataEntity.h"
#include "qam/util/YrkFrames.h"
#include "vorel/VorelTypeTraits.h"
#include "yrk.pb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vorel::AltAz;

constexpr double kWarmUp = -1.0;  // source time of warm-up samples; measured ones carry their index

using vek::qam::testing::freePort;

// The high-water marks of the YRK core's publishing and subscribing sockets
// (the defaults of its properties YrkQam::publicationQueueLimitKey and
// subscriptionQueueLimitKey), which the raw sockets take over.
constexpr int kPublisherSndHwm = 100000;
constexpr int kSubscriberRcvHwm = 100000;

// How long a raw receiver waits for the next message before it looks around.
constexpr int kRawReceiveTimeoutMs = 100;

std::string tcp(int port) { return "tcp://127.0.0.1:" + std::to_string(port); }
std::string yrkUri(int port, const std::string& topic) { return "yrk://127.0.0.1:" + std::to_string(port) + topic; }

void sendText(zmq::socket_t& s, const std::string& text) { s.send(zmq::buffer(text), zmq::send_flags::none); }
std::string recvText(zmq::socket_t& s) {
    zmq::message_t m;
    (void)s.recv(m, zmq::recv_flags::none);
    return m.to_string();
}

// The qam core of this process and AltAz entities from the plug-in.
struct Plugins {
    vek::qam::ZocFactory factory;
    std::shared_ptr<vek::qam::Qam> qam = factory.getQam("yrk://127.0.0.1");

    std::unique_ptr<AltAz> entity(double alt, double az) {
        using Traits = vek::qam::QamTypeTraits<AltAz, true>;
        std::unique_ptr<AltAz> e(static_cast<AltAz*>(qam->createDataEntity(Traits::libraryName, Traits::name)));
        e->setAlt(alt);
        e->setAz(az);
        return e;
    }
    std::unique_ptr<vek::qam::ps::Publisher<AltAz>> publisher(const std::string& uri) {
        return factory.getPublisher<AltAz>(uri, {}, {});
    }
    std::unique_ptr<vek::qam::ps::Subscriber<AltAz>> subscriber(const std::string& uri) {
        return factory.getSubscriber<AltAz>(uri, {}, {});
    }
};

// The three frames of an AltAz publication, built as the plug-in builds them.
struct RawFrames {
    std::string topic;
    std::string data;
    std::uint32_t seq = 0;

    RawFrames(Plugins& plugins, const std::string& path) {
        topic = vek::qam::util::createFrame0(vek::qam::util::topicNameHash(path));
        auto e = plugins.entity(12.5, 200.25);
        dynamic_cast<vek::qam::ps::YrkDataEntity<AltAz>&>(*e).toByteArray(data);
    }
    void send(zmq::socket_t& pub, double timestamp) {
        vek::qam::yrk::rr::YrkHeader header;
        header.set_topicidhash(vek::qam::util::topicNameHash("/bench"));
        header.set_typehash(0x9ee2e95f);
        header.set_timestamp(timestamp);
        header.set_sampleseq(seq++);
        const std::string headerBytes = header.SerializeAsString();
        pub.send(zmq::buffer(topic), zmq::send_flags::sndmore);
        pub.send(zmq::buffer(headerBytes), zmq::send_flags::sndmore);
        pub.send(zmq::buffer(data), zmq::send_flags::none);
    }
};

// Receives one raw publication (waiting up to the socket's receive timeout).
// Nothing when none came; NaN as its source time when it is not three frames.
std::optional<double> receiveRaw(zmq::socket_t& sub, std::vector<zmq::message_t>& frames) {
    frames.resize(3);
    std::size_t n = 0;
    zmq::message_t extra;
    for (bool more = true; more; ++n) {
        zmq::message_t& m = n < frames.size() ? frames[n] : extra;
        if (!sub.recv(m, zmq::recv_flags::none)) {
            if (n == 0)
                return std::nullopt;
            return std::nan("");
        }
        more = m.more();
    }
    vek::qam::yrk::rr::YrkHeader header;
    if (n != 3 || !header.ParseFromArray(frames[1].data(), static_cast<int>(frames[1].size())))
        return std::nan("");
    return header.timestamp();
}

// A raw SUB socket for the topic, connected to port, as the plug-in's core
// sets its own up.
zmq::socket_t rawSubscriber(zmq::context_t& context, const std::string& topic, int port) {
    zmq::socket_t sub(context, zmq::socket_type::sub);
    sub.set(zmq::sockopt::subscribe, topic);
    sub.set(zmq::sockopt::rcvhwm, kSubscriberRcvHwm);
    sub.set(zmq::sockopt::rcvtimeo, kRawReceiveTimeoutMs);
    sub.connect(tcp(port));
    return sub;
}

zmq::socket_t rawPublisher(zmq::context_t& context, int port) {
    zmq::socket_t pub(context, zmq::socket_type::pub);
    pub.set(zmq::sockopt::sndhwm, kPublisherSndHwm);
    pub.bind(tcp(port));
    return pub;
}

bool readable(zmq::socket_t& s, std::chrono::milliseconds wait) {
    zmq::pollitem_t item{s.handle(), 0, ZMQ_POLLIN, 0};
    return zmq::poll(&item, 1, wait) > 0;
}

// ---------------------------------------------------------------- peer side

// Counts measured samples from the first to the last and reports
// "<count> <nanoseconds>" once all n came or the stream stayed silent.
struct Counter {
    std::atomic<long> count{0};
    std::atomic<bool> joined{false};
    std::atomic<Clock::rep> first{0}, last{0};

    void seen(double timestamp) {
        const auto now = Clock::now().time_since_epoch().count();
        if (timestamp == kWarmUp) {
            joined = true;
            return;
        }
        if (count.fetch_add(1) == 0)
            first = now;
        last = now;
    }
    // Runs on the peer's main thread; poll pumps the samples when the
    // receiving is done on this thread.
    template <class Poll>
    void report(zmq::socket_t& control, long n, Poll&& poll) {
        while (!joined)
            poll();
        sendText(control, "joined");
        auto lastChange = Clock::now();
        long seenCount = 0;
        while (count < n && Clock::now() - lastChange < 2s) {
            poll();
            if (count != seenCount) {
                seenCount = count;
                lastChange = Clock::now();
            }
        }
        sendText(control, std::to_string(count.load()) + " " + std::to_string(last - first));
    }
};

void peerRawThroughput(zmq::context_t& context, zmq::socket_t& control, int port, long n, Plugins& plugins) {
    RawFrames frames(plugins, "/bench");
    zmq::socket_t sub = rawSubscriber(context, frames.topic, port);
    sendText(control, "ready");
    Counter counter;
    std::vector<zmq::message_t> received;
    counter.report(control, n, [&] {
        // Takes the stream as it comes until it pauses.
        while (auto timestamp = receiveRaw(sub, received)) {
            counter.seen(*timestamp);
            if (counter.joined && counter.count == 0)
                return;  // the driver waits to hear of the join
        }
    });
}

void peerPluginThroughput(zmq::socket_t& control, int port, long n, Plugins& plugins) {
    auto subscriber = plugins.subscriber(yrkUri(port, "/bench"));
    Counter counter;
    auto subscription = subscriber->subscribeAsync(
        {}, vek::qam::ps::Subscriber<AltAz>::Callback(
                [&](vek::qam::ps::Subscriber<AltAz>&, const vek::qam::ps::DataEvent<AltAz>& event) {
                    counter.seen(event.getSourceTimestamp());
                }));
    sendText(control, "ready");
    counter.report(control, n, [] { std::this_thread::sleep_for(1ms); });
    subscription->close();
    subscriber->close();
}

void peerRawPingPong(zmq::context_t& context, zmq::socket_t& control, int pingPort, int pongPort, Plugins& plugins) {
    RawFrames frames(plugins, "/bench");
    zmq::socket_t sub = rawSubscriber(context, frames.topic, pingPort);
    zmq::socket_t pub = rawPublisher(context, pongPort);
    sendText(control, "ready");
    // Echoes every message whole; the control socket is looked at only when
    // the pings pause.
    zmq::message_t frame;
    for (;;) {
        if (sub.recv(frame, zmq::recv_flags::none)) {
            bool more = frame.more();
            pub.send(frame, more ? zmq::send_flags::sndmore : zmq::send_flags::none);
            while (more && sub.recv(frame, zmq::recv_flags::none)) {
                more = frame.more();
                pub.send(frame, more ? zmq::send_flags::sndmore : zmq::send_flags::none);
            }
        } else if (zmq::message_t end; control.recv(end, zmq::recv_flags::dontwait)) {
            break;  // "end"
        }
    }
    sendText(control, "ok");
}

void peerPluginPingPong(zmq::socket_t& control, int pingPort, int pongPort, Plugins& plugins) {
    auto publisher = plugins.publisher(yrkUri(pongPort, "/bench/pong"));
    auto subscriber = plugins.subscriber(yrkUri(pingPort, "/bench/ping"));
    auto subscription = subscriber->subscribeAsync(
        {}, vek::qam::ps::Subscriber<AltAz>::Callback(
                [&](vek::qam::ps::Subscriber<AltAz>&, const vek::qam::ps::DataEvent<AltAz>& event) {
                    publisher->publish(event.getSourceTimestamp(), *event.getData(), 1000ms);
                }));
    sendText(control, "ready");
    recvText(control);  // "end"
    subscription->close();
    subscriber->close();
    publisher->close();
    sendText(control, "ok");
}

int runPeer(const std::string& controlEndpoint) {
    Plugins plugins;
    zmq::context_t context;
    zmq::socket_t control(context, zmq::socket_type::pair);
    control.connect(controlEndpoint);
    for (;;) {
        std::istringstream command(recvText(control));
        std::string what;
        command >> what;
        if (what == "raw-tp" || what == "plugin-tp") {
            int port;
            long n;
            command >> port >> n;
            if (what == "raw-tp")
                peerRawThroughput(context, control, port, n, plugins);
            else
                peerPluginThroughput(control, port, n, plugins);
        } else if (what == "raw-pp" || what == "plugin-pp") {
            int ping, pong;
            command >> ping >> pong;
            if (what == "raw-pp")
                peerRawPingPong(context, control, ping, pong, plugins);
            else
                peerPluginPingPong(control, ping, pong, plugins);
        } else {
            return 0;
        }
    }
}

// -------------------------------------------------------------- driver side

// The peer process, whose threads' CPU time the throughput figures include.
pid_t peerPid = 0;

struct Throughput {
    long sent = 0;
    long received = 0;
    double seconds = 0;
    double sendSeconds = 0;
    // CPU microseconds per sample, by thread name, of sender and receiver.
    std::map<std::string, double> senderCpu, receiverCpu;
    double rate() const { return seconds > 0 ? received / seconds : 0; }
};

struct Latency {
    double median = 0, p99 = 0;  // microseconds, round trip
};

Latency summarise(std::vector<double> rtts) {
    std::sort(rtts.begin(), rtts.end());
    if (rtts.empty())
        return {};
    return {rtts[rtts.size() / 2], rtts[std::min(rtts.size() - 1, rtts.size() * 99 / 100)]};
}

// Warm-up samples until the peer has joined, then n measured ones; the peer's
// report gives how many arrived between its first and last receipt.
template <class Send>
Throughput driveThroughput(zmq::socket_t& control, long n, Send&& send) {
    while (!readable(control, 10ms))
        send(kWarmUp);
    recvText(control);  // "joined"
    std::this_thread::sleep_for(50ms);
    const auto senderBefore = bench::threadTimes(), receiverBefore = bench::threadTimes(peerPid);
    const auto start = Clock::now();
    for (long i = 0; i < n; ++i)
        send(static_cast<double>(i));
    Throughput t;
    t.sendSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::istringstream report(recvText(control));
    const auto senderAfter = bench::threadTimes(), receiverAfter = bench::threadTimes(peerPid);
    long nanos;
    report >> t.received >> nanos;
    t.sent = n;
    t.seconds = nanos / 1e9;
    // The receiver's figure includes its wait for a pause that ends the stream.
    for (const auto& [name, seconds] : bench::threadSeconds(senderBefore, senderAfter))
        t.senderCpu[name] = seconds * 1e6 / n;
    for (const auto& [name, seconds] : bench::threadSeconds(receiverBefore, receiverAfter))
        t.receiverCpu[name] = seconds * 1e6 / n;
    return t;
}

// Raw SUB in the peer; the samples come from a raw PUB or, with
// pluginPublisher, from the plug-in's publisher.
Throughput rawThroughput(zmq::context_t& context, zmq::socket_t& control, long n, Plugins& plugins,
                         bool pluginPublisher) {
    const int port = freePort();
    RawFrames frames(plugins, "/bench");
    auto sample = plugins.entity(12.5, 200.25);
    std::unique_ptr<vek::qam::ps::Publisher<AltAz>> publisher;
    zmq::socket_t pub;
    if (pluginPublisher)
        publisher = plugins.publisher(yrkUri(port, "/bench"));
    else
        pub = rawPublisher(context, port);
    sendText(control, "raw-tp " + std::to_string(port) + " " + std::to_string(n));
    recvText(control);  // "ready"
    auto t = driveThroughput(control, n, [&](double ts) {
        if (publisher)
            publisher->publish(ts, *sample, 1000ms);
        else
            frames.send(pub, ts);
    });
    if (publisher)
        publisher->close();
    return t;
}

Throughput pluginThroughput(zmq::socket_t& control, long n, Plugins& plugins) {
    const int port = freePort();
    auto publisher = plugins.publisher(yrkUri(port, "/bench"));
    auto sample = plugins.entity(12.5, 200.25);
    sendText(control, "plugin-tp " + std::to_string(port) + " " + std::to_string(n));
    recvText(control);  // "ready"
    auto t = driveThroughput(control, n, [&](double ts) { publisher->publish(ts, *sample, 1000ms); });
    publisher->close();
    return t;
}

// Warm-up pings until one comes back, then rounds timed pings, each answered
// before the next.
template <class Ping, class Pong>
Latency drivePingPong(long rounds, Ping&& ping, Pong&& pong) {
    do
        ping(kWarmUp);
    while (!pong(kWarmUp, 20ms));
    std::vector<double> rtts;
    rtts.reserve(rounds);
    for (long i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        ping(static_cast<double>(i));
        if (!pong(static_cast<double>(i), 2000ms)) {
            std::fprintf(stderr, "round %ld lost\n", i);
            continue;
        }
        rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return summarise(rtts);
}

// Raw echo in the peer and a raw SUB here; the pings go out on a raw PUB or,
// with pluginPublisher, through the plug-in's publisher.
Latency rawPingPong(zmq::context_t& context, zmq::socket_t& control, long rounds, Plugins& plugins,
                    bool pluginPublisher) {
    const int pingPort = freePort(), pongPort = freePort();
    RawFrames frames(plugins, "/bench");
    auto sample = plugins.entity(12.5, 200.25);
    std::unique_ptr<vek::qam::ps::Publisher<AltAz>> publisher;
    zmq::socket_t pub;
    if (pluginPublisher)
        publisher = plugins.publisher(yrkUri(pingPort, "/bench"));
    else
        pub = rawPublisher(context, pingPort);
    zmq::socket_t sub = rawSubscriber(context, frames.topic, pongPort);
    sendText(control, "raw-pp " + std::to_string(pingPort) + " " + std::to_string(pongPort));
    recvText(control);  // "ready"
    std::vector<zmq::message_t> received;
    auto latency = drivePingPong(
        rounds,
        [&](double ts) {
            if (publisher)
                publisher->publish(ts, *sample, 1000ms);
            else
                frames.send(pub, ts);
        },
        [&](double expected, std::chrono::milliseconds wait) {
            const auto until = Clock::now() + wait;
            while (Clock::now() < until) {
                if (receiveRaw(sub, received) == expected)
                    return true;
            }
            return false;
        });
    sendText(control, "end");
    recvText(control);  // "ok"
    if (publisher)
        publisher->close();
    return latency;
}

Latency pluginPingPong(zmq::socket_t& control, long rounds, Plugins& plugins) {
    const int pingPort = freePort(), pongPort = freePort();
    auto publisher = plugins.publisher(yrkUri(pingPort, "/bench/ping"));
    auto subscriber = plugins.subscriber(yrkUri(pongPort, "/bench/pong"));
    auto sample = plugins.entity(12.5, 200.25);
    sendText(control, "plugin-pp " + std::to_string(pingPort) + " " + std::to_string(pongPort));
    recvText(control);  // "ready"
    std::vector<std::shared_ptr<vek::qam::ps::DataEvent<AltAz>>> events;
    auto latency = drivePingPong(
        rounds, [&](double ts) { publisher->publish(ts, *sample, 1000ms); },
        [&](double expected, std::chrono::milliseconds wait) {
            const auto until = Clock::now() + wait;
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
                if (left <= 0ms)
                    return false;
                events.clear();
                if (subscriber->readDataEvents({}, events, 1, left) == 1 &&
                    events[0]->getSourceTimestamp() == expected)
                    return true;
            }
        });
    sendText(control, "end");
    recvText(control);  // "ok"
    subscriber->close();
    publisher->close();
    return latency;
}

// CPU seconds this process spends over 2 s with a plug-in publisher and a
// subscriber of it and nothing published.
double idleCpuSeconds(Plugins& plugins) {
    const int port = freePort();
    auto publisher = plugins.publisher(yrkUri(port, "/idle"));
    auto subscriber = plugins.subscriber(yrkUri(port, "/idle"));
    std::this_thread::sleep_for(200ms);  // registration and connection settle
    const double before = bench::cpuSeconds();
    std::this_thread::sleep_for(2s);
    const double spent = bench::cpuSeconds() - before;
    subscriber->close();
    publisher->close();
    return spent;
}

long argument(int argc, char** argv, const std::string& name, long def) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name)
            return std::atol(argv[i + 1]);
    return def;
}

}  // namespace

int main(int argc, char** argv) {
    log4cplus::Initializer logging;
    log4cplus::BasicConfigurator::doConfigure();
    log4cplus::Logger::getRoot().setLogLevel(std::getenv("PS_BENCH_LOG") ? log4cplus::WARN_LOG_LEVEL
                                                                           : log4cplus::FATAL_LOG_LEVEL);
    if (!std::getenv("QAM_PLUGIN_PATH")) {
        // The plug-ins are built next to this program: bin/../lib.
        std::string self(4096, '\0');
        self.resize(std::max<ssize_t>(0, ::readlink("/proc/self/exe", self.data(), self.size())));
        const auto bin = self.substr(0, self.rfind('/'));
        ::setenv("QAM_PLUGIN_PATH", (bin.substr(0, bin.rfind('/')) + "/lib").c_str(), 1);
    }
    if (argc == 3 && std::string(argv[1]) == "--peer")
        return runPeer(argv[2]);

    const long samples = argument(argc, argv, "--samples", 100000);
    const long rounds = argument(argc, argv, "--rounds", 5000);

    zmq::context_t context;
    zmq::socket_t control(context, zmq::socket_type::pair);
    const std::string controlEndpoint = tcp(freePort());
    control.bind(controlEndpoint);
    const pid_t peer = ::fork();
    peerPid = peer;
    if (peer == 0) {
        ::execl("/proc/self/exe", argv[0], "--peer", controlEndpoint.c_str(), static_cast<char*>(nullptr));
        std::perror("exec");
        std::_Exit(1);
    }

    Plugins plugins;
    const std::string loadBefore = bench::loadAverage();
    const auto rawTp = rawThroughput(context, control, samples, plugins, false);
    const auto pluginTp = pluginThroughput(control, samples, plugins);
    const auto publisherTp = rawThroughput(context, control, samples, plugins, true);
    const auto rawLat = rawPingPong(context, control, rounds, plugins, false);
    const auto pluginLat = pluginPingPong(control, rounds, plugins);
    const auto publisherLat = rawPingPong(context, control, rounds, plugins, true);
    sendText(control, "quit");
    int status = 0;
    ::waitpid(peer, &status, 0);
    const std::string loadAfter = bench::loadAverage();
    const double idle = idleCpuSeconds(plugins);

    std::printf("AltAz publish/subscribe between two processes over TCP loopback\n");
    std::printf("(%ld samples for throughput, %ld ping-pong rounds; latency is the round trip)\n\n", samples, rounds);
    std::printf("%-34s %14s %14s %8s\n", "", "plug-ins", "raw cppzmq", "ratio");
    std::printf("%-34s %14.0f %14.0f %8.2f\n", "throughput (samples/s received)", pluginTp.rate(), rawTp.rate(),
                rawTp.rate() > 0 ? pluginTp.rate() / rawTp.rate() : 0.0);
    std::printf("%-34s %14ld %14ld\n", "samples received of sent", pluginTp.received, rawTp.received);
    std::printf("%-34s %14.0f %14.0f %8.2f\n", "publish calls/s (sender)", samples / pluginTp.sendSeconds,
                samples / rawTp.sendSeconds, rawTp.sendSeconds / pluginTp.sendSeconds);
    std::printf("%-34s %14.1f %14.1f %8.2f\n", "latency median (us)", pluginLat.median, rawLat.median,
                rawLat.median > 0 ? pluginLat.median / rawLat.median : 0.0);
    std::printf("%-34s %14.1f %14.1f %8.2f\n", "latency p99 (us)", pluginLat.p99, rawLat.p99,
                rawLat.p99 > 0 ? pluginLat.p99 / rawLat.p99 : 0.0);
    std::printf("\nplug-in publisher, raw SUB receivers (the publishing path alone):\n");
    std::printf("%-34s %14.0f %14.0f %8.2f\n", "throughput (samples/s received)", publisherTp.rate(), rawTp.rate(),
                rawTp.rate() > 0 ? publisherTp.rate() / rawTp.rate() : 0.0);
    std::printf("%-34s %14ld %14ld\n", "samples received of sent", publisherTp.received, rawTp.received);
    std::printf("%-34s %14.0f %14.0f %8.2f\n", "publish calls/s (sender)", samples / publisherTp.sendSeconds,
                samples / rawTp.sendSeconds, rawTp.sendSeconds / publisherTp.sendSeconds);
    std::printf("%-34s %14.1f %14.1f %8.2f\n", "latency median (us)", publisherLat.median, rawLat.median,
                rawLat.median > 0 ? publisherLat.median / rawLat.median : 0.0);
    std::printf("%-34s %14.1f %14.1f %8.2f\n", "latency p99 (us)", publisherLat.p99, rawLat.p99,
                rawLat.p99 > 0 ? publisherLat.p99 / rawLat.p99 : 0.0);
    std::printf("\nCPU per sample [us] by thread (sender | receiver):\n");
    auto cpuRow = [](const char* name, const Throughput& t) {
        std::printf("%-34s", name);
        for (const auto& [thread, us] : t.senderCpu)
            if (us >= 0.05)
                std::printf(" %s %.2f", thread.c_str(), us);
        std::printf(" |");
        for (const auto& [thread, us] : t.receiverCpu)
            if (us >= 0.05)
                std::printf(" %s %.2f", thread.c_str(), us);
        std::printf("\n");
    };
    cpuRow("plug-ins", pluginTp);
    cpuRow("raw cppzmq", rawTp);
    cpuRow("plug-in publisher, raw SUB", publisherTp);
    std::printf("\nidle: a publisher and its subscriber, nothing published: %.4f CPU s over 2 s\n", idle);
    std::printf("load average before %s, after %s\n", loadBefore.c_str(), loadAfter.c_str());
    std::printf("targets: received samples/s >= 0.8x raw, publish calls/s >= 0.8x raw, latency median <= 1.2x raw,\n"
                "         p99 <= 2x raw, every sample received\n");
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
