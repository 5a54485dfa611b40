// Publication throughput and ping-pong latency of AltAz between two processes
// over TCP loopback: once through the plug-ins (publisher and subscriber made
// by the qam core, as an application makes them) and once as a raw cppzmq
// PUB/SUB exchange of the same three frames (topic-id frame, YrkHeader, AltAz
// message). Prints both and their ratio.
//
// The raw side is what a ZeroMQ programmer would write for this exchange,
// doing per sample the work a real application does with the plug-in:
// - the publisher serialises a fresh header and a fresh sample (its altitude
//   is the sample's index, as on the plug-in side) for every call, each
//   straight into a message of its exact size, and sends the three frames on
//   its PUB socket. Sending bytes serialised once would measure a publisher
//   that never has new data, which a status stream does not have;
// - the receiver blocks in recv on its SUB socket (a receive timeout only
//   ends a silent stream), no poll before a message, and decodes header and
//   sample into messages it reuses; the header's source time tells warm-up
//   from measured samples;
// - the echo of the ping-pong decodes each message and publishes the sample
//   again with its source time, as the plug-in's echo does.
// The sockets carry the plug-in's high-water marks.
//
// What is measured, alike for both sides: "received samples/s" is the
// samples the receiver got divided by the time from its first to its last
// measured sample; "publish calls/s" is the calls divided by the time the
// publishing thread took for all of them. Every figure is the median of the
// runs, raw and plug-in rounds alternating which goes first; the spread of
// the runs is printed next to it; a ratio is the median of the runs' ratios,
// each run measuring raw and plug-in back to back. A single short run says
// little on a shared virtual machine: the CPU time that the same thread
// needs per sample for the same work changes up to threefold between runs
// (the raw publishing thread: 0.24 to 0.75 us per call), with how fast the
// virtual CPUs are and how far apart the threads that share a queue run,
// while neither side drops a sample nor hands off more often (sleeps and
// eventfd reads and writes per 1000 samples stay in single digits: both
// ends work in batches). --detail prints these per run and thread.
//
//   ps_bench [--samples N] [--rounds M] [--repeat R] [--detail]
//
// The program starts a copy of itself as the peer process and steers it over a
// PAIR control socket.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <zmq.hpp>

#include "../BenchSupport.h"
#include "RawAltAz.pb.h"
#include "qam/YrkQam.h"
#include "qam/ZocFactory.h"
#include "qam/ps/Publisher.h"
#include "qam/ps/Subscriber.h"
#include "qam/testing/FreePort.h"
#include "qam/util/YrkFrames.h"
#include "vorel/VorelTypeTraits.h"
#include "yrk.pb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vorel::AltAz;

constexpr double kWarmUp = -1.0;  // source time of warm-up samples; measured ones carry their index
constexpr double kAzimuth = 200.25;

using vek::qam::testing::freePort;

// The high-water marks of the YRK core's publishing and subscribing sockets
// (the defaults of its properties YrkQam::publicationQueueLimitKey and
// subscriptionQueueLimitKey), which the raw sockets take over.
constexpr int kPublisherSndHwm = 100000;
constexpr int kSubscriberRcvHwm = 100000;

// How long a raw receiver waits for the next message before it looks around.
constexpr int kRawReceiveTimeoutMs = 100;

// The type hash the raw publisher writes into its headers (no receiver here
// checks it).
constexpr std::uint32_t kRawTypeHash = 0x9ee2e95f;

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

// Fills a new frame with the encoding of message.
zmq::message_t encode(const google::protobuf::MessageLite& message) {
    zmq::message_t frame(message.ByteSizeLong());
    message.SerializeToArray(frame.data(), static_cast<int>(frame.size()));
    return frame;
}

// The raw publisher's side of an AltAz publication: a fresh header and sample
// encoded for every send.
struct RawPublication {
    const std::string topic;
    vek::qam::yrk::rr::YrkHeader header;
    psbench::AltAz sample;
    std::uint32_t seq = 0;

    explicit RawPublication(const std::string& path)
        : topic(vek::qam::util::createFrame0(vek::qam::util::topicNameHash(path))) {
        header.set_topicidhash(vek::qam::util::topicNameHash(path));
        header.set_typehash(kRawTypeHash);
        sample.set_az(kAzimuth);
    }
    void send(zmq::socket_t& pub, double timestamp, double alt) {
        header.set_timestamp(timestamp);
        header.set_sampleseq(seq++);
        sample.set_alt(alt);
        zmq::message_t headerFrame = encode(header), dataFrame = encode(sample);
        pub.send(zmq::buffer(topic), zmq::send_flags::sndmore);
        pub.send(headerFrame, zmq::send_flags::sndmore);
        pub.send(dataFrame, zmq::send_flags::none);
    }
};

// The raw receiver's side: the frames and decoded messages, reused.
struct RawReception {
    std::vector<zmq::message_t> frames = std::vector<zmq::message_t>(3);
    vek::qam::yrk::rr::YrkHeader header;
    psbench::AltAz sample;

    // Receives and decodes one publication (waiting up to the socket's
    // receive timeout). Nothing when none came; NaN as its source time when
    // it is not three frames or does not decode.
    std::optional<double> receive(zmq::socket_t& sub) {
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
        if (n != 3 || !header.ParseFromArray(frames[1].data(), static_cast<int>(frames[1].size())) ||
            !sample.ParseFromArray(frames[2].data(), static_cast<int>(frames[2].size())))
            return std::nan("");
        return header.timestamp();
    }
};

std::string topicFrame(const std::string& path) {
    return vek::qam::util::createFrame0(vek::qam::util::topicNameHash(path));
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

void peerRawThroughput(zmq::context_t& context, zmq::socket_t& control, int port, long n) {
    zmq::socket_t sub = rawSubscriber(context, topicFrame("/bench"), port);
    sendText(control, "ready");
    Counter counter;
    RawReception reception;
    counter.report(control, n, [&] {
        // Takes the stream as it comes until it pauses.
        while (auto timestamp = reception.receive(sub)) {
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

void peerRawPingPong(zmq::context_t& context, zmq::socket_t& control, int pingPort, int pongPort) {
    zmq::socket_t sub = rawSubscriber(context, topicFrame("/bench"), pingPort);
    zmq::socket_t pub = rawPublisher(context, pongPort);
    RawPublication publication("/bench");
    RawReception reception;
    sendText(control, "ready");
    // Publishes every sample again with its source time; the control socket
    // is looked at only when the pings pause.
    for (;;) {
        if (const auto timestamp = reception.receive(sub)) {
            if (!std::isnan(*timestamp))
                publication.send(pub, *timestamp, reception.sample.alt());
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
                peerRawThroughput(context, control, port, n);
            else
                peerPluginThroughput(control, port, n, plugins);
        } else if (what == "raw-pp" || what == "plugin-pp") {
            int ping, pong;
            command >> ping >> pong;
            if (what == "raw-pp")
                peerRawPingPong(context, control, ping, pong);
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

// Microseconds per sample, by thread name.
using PerThread = std::map<std::string, double>;

struct Throughput {
    long sent = 0;
    long received = 0;
    double seconds = 0;
    double sendSeconds = 0;
    // Of sender and receiver: CPU time, and time spent waiting for a CPU
    // while runnable.
    PerThread senderCpu, receiverCpu, senderQueued, receiverQueued;
    // Of sender and receiver, per 1000 samples: sleeps, and read and write
    // system calls.
    PerThread senderSleeps, receiverSleeps, senderCalls, receiverCalls;
    double rate() const { return seconds > 0 ? received / seconds : 0; }
    double callRate() const { return sendSeconds > 0 ? sent / sendSeconds : 0; }
};

struct Latency {
    double median = 0, p99 = 0;  // microseconds, round trip
    long lost = 0;
};

Latency summarise(std::vector<double> rtts, long lost) {
    std::sort(rtts.begin(), rtts.end());
    if (rtts.empty())
        return {0, 0, lost};
    return {rtts[rtts.size() / 2], rtts[std::min(rtts.size() - 1, rtts.size() * 99 / 100)], lost};
}

PerThread perSample(const std::map<std::string, bench::ThreadWaits>& growth, long n) {
    PerThread queued;
    for (const auto& [name, w] : growth)
        queued[name] = static_cast<double>(w.queuedNs) / 1e3 / n;
    return queued;
}

// Per thread id of process pid: its name, its sleeps (voluntary context
// switches) and its read and write system calls. ZeroMQ threads wake each
// other with a write and a read of an eventfd, so these count the hand-offs
// that a thread could not spare by finding work already waiting.
struct ThreadCalls {
    std::string name;
    unsigned long long sleeps = 0, calls = 0;
};
std::map<std::string, ThreadCalls> threadCalls(pid_t pid = 0) {
    const std::string tasks = "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/task/";
    std::map<std::string, ThreadCalls> result;
    for (const auto& [tid, waits] : bench::threadWaits(pid)) {
        ThreadCalls c{waits.name, waits.voluntary, 0};
        std::ifstream io(tasks + tid + "/io");
        for (std::string key; io >> key;) {
            unsigned long long value = 0;
            io >> value;
            if (key == "syscr:" || key == "syscw:")
                c.calls += value;
        }
        result[tid] = c;
    }
    return result;
}

// Growth per 1000 samples, summed by thread name.
void callGrowth(const std::map<std::string, ThreadCalls>& before, const std::map<std::string, ThreadCalls>& after,
                long n, PerThread& sleeps, PerThread& calls) {
    for (const auto& [tid, c] : after) {
        auto it = before.find(tid);
        const ThreadCalls start = it == before.end() ? ThreadCalls{} : it->second;
        sleeps[c.name] += static_cast<double>(c.sleeps - start.sleeps) * 1000 / n;
        calls[c.name] += static_cast<double>(c.calls - start.calls) * 1000 / n;
    }
}

// Warm-up samples until the peer has joined, then n measured ones (send gets
// the source time and the sample's index); the peer's report gives how many
// arrived between its first and last receipt.
template <class Send>
Throughput driveThroughput(zmq::socket_t& control, long n, Send&& send) {
    while (!readable(control, 10ms))
        send(kWarmUp, 0.0);
    recvText(control);  // "joined"
    std::this_thread::sleep_for(50ms);
    const auto senderBefore = bench::threadTimes(), receiverBefore = bench::threadTimes(peerPid);
    const auto senderWaits = bench::threadWaits(), receiverWaits = bench::threadWaits(peerPid);
    const auto senderCalls = threadCalls(), receiverCalls = threadCalls(peerPid);
    const auto start = Clock::now();
    for (long i = 0; i < n; ++i)
        send(static_cast<double>(i), static_cast<double>(i));
    Throughput t;
    t.sendSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::istringstream report(recvText(control));
    const auto senderAfter = bench::threadTimes(), receiverAfter = bench::threadTimes(peerPid);
    t.senderQueued = perSample(bench::threadWaitGrowth(senderWaits, bench::threadWaits()), n);
    t.receiverQueued = perSample(bench::threadWaitGrowth(receiverWaits, bench::threadWaits(peerPid)), n);
    callGrowth(senderCalls, threadCalls(), n, t.senderSleeps, t.senderCalls);
    callGrowth(receiverCalls, threadCalls(peerPid), n, t.receiverSleeps, t.receiverCalls);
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
    RawPublication publication("/bench");
    auto sample = plugins.entity(0.0, kAzimuth);
    std::unique_ptr<vek::qam::ps::Publisher<AltAz>> publisher;
    zmq::socket_t pub;
    if (pluginPublisher)
        publisher = plugins.publisher(yrkUri(port, "/bench"));
    else
        pub = rawPublisher(context, port);
    sendText(control, "raw-tp " + std::to_string(port) + " " + std::to_string(n));
    recvText(control);  // "ready"
    auto t = driveThroughput(control, n, [&](double ts, double alt) {
        if (publisher) {
            sample->setAlt(alt);
            publisher->publish(ts, *sample, 1000ms);
        } else {
            publication.send(pub, ts, alt);
        }
    });
    if (publisher)
        publisher->close();
    return t;
}

Throughput pluginThroughput(zmq::socket_t& control, long n, Plugins& plugins) {
    const int port = freePort();
    auto publisher = plugins.publisher(yrkUri(port, "/bench"));
    auto sample = plugins.entity(0.0, kAzimuth);
    sendText(control, "plugin-tp " + std::to_string(port) + " " + std::to_string(n));
    recvText(control);  // "ready"
    auto t = driveThroughput(control, n, [&](double ts, double alt) {
        sample->setAlt(alt);
        publisher->publish(ts, *sample, 1000ms);
    });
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
    long lost = 0;
    for (long i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        ping(static_cast<double>(i));
        if (!pong(static_cast<double>(i), 2000ms)) {
            ++lost;
            continue;
        }
        rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return summarise(std::move(rtts), lost);
}

// Raw echo in the peer and a raw SUB here; the pings go out on a raw PUB or,
// with pluginPublisher, through the plug-in's publisher.
Latency rawPingPong(zmq::context_t& context, zmq::socket_t& control, long rounds, Plugins& plugins,
                    bool pluginPublisher) {
    const int pingPort = freePort(), pongPort = freePort();
    RawPublication publication("/bench");
    auto sample = plugins.entity(0.0, kAzimuth);
    std::unique_ptr<vek::qam::ps::Publisher<AltAz>> publisher;
    zmq::socket_t pub;
    if (pluginPublisher)
        publisher = plugins.publisher(yrkUri(pingPort, "/bench"));
    else
        pub = rawPublisher(context, pingPort);
    zmq::socket_t sub = rawSubscriber(context, publication.topic, pongPort);
    sendText(control, "raw-pp " + std::to_string(pingPort) + " " + std::to_string(pongPort));
    recvText(control);  // "ready"
    RawReception reception;
    auto latency = drivePingPong(
        rounds,
        [&](double ts) {
            const double alt = ts == kWarmUp ? 0.0 : ts;
            if (publisher) {
                sample->setAlt(alt);
                publisher->publish(ts, *sample, 1000ms);
            } else {
                publication.send(pub, ts, alt);
            }
        },
        [&](double expected, std::chrono::milliseconds wait) {
            const auto until = Clock::now() + wait;
            while (Clock::now() < until) {
                if (reception.receive(sub) == expected)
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
    auto sample = plugins.entity(0.0, kAzimuth);
    sendText(control, "plugin-pp " + std::to_string(pingPort) + " " + std::to_string(pongPort));
    recvText(control);  // "ready"
    std::vector<std::shared_ptr<vek::qam::ps::DataEvent<AltAz>>> events;
    auto latency = drivePingPong(
        rounds,
        [&](double ts) {
            sample->setAlt(ts == kWarmUp ? 0.0 : ts);
            publisher->publish(ts, *sample, 1000ms);
        },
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

// Nanoseconds per publish call with nobody subscribed, raw and plug-in: the
// publishing thread's own cost, apart from the receiver and the I/O thread
// that it otherwise shares the CPUs and queues with.
std::pair<double, double> publishAlone(zmq::context_t& context, Plugins& plugins, long n) {
    const int rawPort = freePort(), pluginPort = freePort();
    zmq::socket_t pub = rawPublisher(context, rawPort);
    RawPublication publication("/bench");
    auto publisher = plugins.publisher(yrkUri(pluginPort, "/bench"));
    auto sample = plugins.entity(0.0, kAzimuth);
    auto time = [n](auto&& publish) {
        const auto start = Clock::now();
        for (long i = 0; i < n; ++i)
            publish(static_cast<double>(i));
        return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
    };
    const double raw = time([&](double i) { publication.send(pub, i, i); });
    const double plugin = time([&](double i) {
        sample->setAlt(i);
        publisher->publish(i, *sample, 1000ms);
    });
    publisher->close();
    return {plugin, raw};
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

// ------------------------------------------------------------------ results

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One figure over the runs: its median and spread.
struct Figure {
    std::vector<double> runs;
    void add(double v) { runs.push_back(v); }
    double mid() const { return median(runs); }
    std::string text(const char* format) const {
        char buffer[96];
        if (runs.empty())
            return "-";
        const auto [low, high] = std::minmax_element(runs.begin(), runs.end());
        std::snprintf(buffer, sizeof buffer, format, mid(), *low, *high);
        return buffer;
    }
};

// Per-thread figures over the runs: the median of each thread's.
struct ThreadFigures {
    std::map<std::string, std::vector<double>> runs;
    void add(const PerThread& figures) {
        for (const auto& [name, us] : figures)
            runs[name].push_back(us);
    }
    std::string text() const {
        std::string out;
        char buffer[96];
        for (const auto& [name, values] : runs) {
            const double us = median(values);
            if (us < 0.05)
                continue;
            std::snprintf(buffer, sizeof buffer, " %s %.2f", name.c_str(), us);
            out += buffer;
        }
        return out;
    }
};

struct ThroughputFigures {
    Figure received, calls;
    long receivedSamples = 0, sentSamples = 0;
    ThreadFigures senderCpu, receiverCpu, senderQueued, receiverQueued;
    ThreadFigures senderSleeps, receiverSleeps, senderCalls, receiverCalls;
    void add(const Throughput& t) {
        senderSleeps.add(t.senderSleeps);
        receiverSleeps.add(t.receiverSleeps);
        senderCalls.add(t.senderCalls);
        receiverCalls.add(t.receiverCalls);
        received.add(t.rate());
        calls.add(t.callRate());
        receivedSamples += t.received;
        sentSamples += t.sent;
        senderCpu.add(t.senderCpu);
        receiverCpu.add(t.receiverCpu);
        senderQueued.add(t.senderQueued);
        receiverQueued.add(t.receiverQueued);
    }
};

struct LatencyFigures {
    Figure median, p99;
    long lost = 0;
    void add(const Latency& l) {
        median.add(l.median);
        p99.add(l.p99);
        lost += l.lost;
    }
};

double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

// The median of the runs' ratios: each run has its raw and plug-in rounds
// back to back, on a machine whose speed changes between runs.
double ratio(const Figure& plugin, const Figure& raw) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < plugin.runs.size() && i < raw.runs.size(); ++i)
        ratios.push_back(ratio(plugin.runs[i], raw.runs[i]));
    return median(ratios);
}

void printComparison(const char* title, const ThroughputFigures& plugin, const LatencyFigures& pluginLat,
                     const ThroughputFigures& raw, const LatencyFigures& rawLat) {
    std::printf("%s\n", title);
    std::printf("%-26s %-28s %-28s %6s\n", "", "plug-in: median [min-max]", "raw cppzmq: median [min-max]", "ratio*");
    std::printf("%-26s %-28s %-28s %6.2f\n", "received samples/s", plugin.received.text("%.0f [%.0f-%.0f]").c_str(),
                raw.received.text("%.0f [%.0f-%.0f]").c_str(), ratio(plugin.received, raw.received));
    std::printf("%-26s %-28s %-28s %6.2f\n", "publish calls/s", plugin.calls.text("%.0f [%.0f-%.0f]").c_str(),
                raw.calls.text("%.0f [%.0f-%.0f]").c_str(), ratio(plugin.calls, raw.calls));
    std::printf("%-26s %-28s %-28s %6.2f\n", "latency median (us)", pluginLat.median.text("%.1f [%.1f-%.1f]").c_str(),
                rawLat.median.text("%.1f [%.1f-%.1f]").c_str(), ratio(pluginLat.median, rawLat.median));
    std::printf("%-26s %-28s %-28s %6.2f\n", "latency p99 (us)", pluginLat.p99.text("%.1f [%.1f-%.1f]").c_str(),
                rawLat.p99.text("%.1f [%.1f-%.1f]").c_str(), ratio(pluginLat.p99, rawLat.p99));
    std::printf("%-26s %-28s %-28s\n", "samples received of sent",
                (std::to_string(plugin.receivedSamples) + " of " + std::to_string(plugin.sentSamples)).c_str(),
                (std::to_string(raw.receivedSamples) + " of " + std::to_string(raw.sentSamples)).c_str());
    std::printf("%-26s %-28s %-28s\n", "ping-pong rounds lost", std::to_string(pluginLat.lost).c_str(),
                std::to_string(rawLat.lost).c_str());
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

    // A round's samples, its warm-up samples included, stay below the
    // high-water marks: a PUB socket learns what its connection has taken
    // only every half high-water mark, so a round of exactly that many
    // samples can lose its last ones to the warm-up samples before them.
    const long samples = std::max(1L, argument(argc, argv, "--samples", 90000));
    const long rounds = std::max(1L, argument(argc, argv, "--rounds", 3000));
    const long repeats = std::max(1L, argument(argc, argv, "--repeat", 9));
    // Per run and thread: CPU [us], sleeps and read/write calls per 1000 samples.
    const bool detail = std::find(argv + 1, argv + argc, std::string("--detail")) != argv + argc;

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
    ThroughputFigures rawTp, pluginTp, publisherTp;
    Figure rawAlone, pluginAlone;
    LatencyFigures rawLat, pluginLat, publisherLat;
    std::printf("AltAz publish/subscribe between two processes over TCP loopback\n"
                "(%ld samples for throughput, %ld ping-pong rounds; latency is the round trip;\n"
                " %ld runs, raw and plug-in alternating which goes first)\n\n",
                samples, rounds, repeats);
    std::printf("run  received/s: plug-in raw ratio | calls/s: plug-in raw ratio | p99 us: plug-in raw\n");
    for (long r = 0; r < repeats; ++r) {
        Throughput raw, plugin;
        Latency rawL, pluginL;
        if (r % 2 == 0) {
            raw = rawThroughput(context, control, samples, plugins, false);
            plugin = pluginThroughput(control, samples, plugins);
            rawL = rawPingPong(context, control, rounds, plugins, false);
            pluginL = pluginPingPong(control, rounds, plugins);
        } else {
            plugin = pluginThroughput(control, samples, plugins);
            raw = rawThroughput(context, control, samples, plugins, false);
            pluginL = pluginPingPong(control, rounds, plugins);
            rawL = rawPingPong(context, control, rounds, plugins, false);
        }
        rawTp.add(raw);
        pluginTp.add(plugin);
        rawLat.add(rawL);
        pluginLat.add(pluginL);
        const auto [pluginNs, rawNs] = publishAlone(context, plugins, samples);
        pluginAlone.add(pluginNs);
        rawAlone.add(rawNs);
        publisherTp.add(rawThroughput(context, control, samples, plugins, true));
        publisherLat.add(rawPingPong(context, control, rounds, plugins, true));
        std::printf("%3ld  %9.0f %9.0f %5.2f | %9.0f %9.0f %5.2f | %7.1f %7.1f\n", r + 1, plugin.rate(), raw.rate(),
                    ratio(plugin.rate(), raw.rate()), plugin.callRate(), raw.callRate(),
                    ratio(plugin.callRate(), raw.callRate()), pluginL.p99, rawL.p99);
        if (detail) {
            for (const auto* t : {&plugin, &raw}) {
                std::printf("     %-8s", t == &raw ? "raw" : "plug-in");
                for (const auto& [name, us] : t->senderCpu)
                    if (us >= 0.05)
                        std::printf(" %s %.2fus %.0fsl %.0frw", name.c_str(), us, t->senderSleeps.at(name),
                                    t->senderCalls.at(name));
                std::printf(" |");
                for (const auto& [name, us] : t->receiverCpu)
                    if (us >= 0.05)
                        std::printf(" %s %.2fus %.0fsl %.0frw", name.c_str(), us, t->receiverSleeps.at(name),
                                    t->receiverCalls.at(name));
                std::printf("\n");
            }
        }
        std::fflush(stdout);
    }
    sendText(control, "quit");
    int status = 0;
    ::waitpid(peer, &status, 0);
    const std::string loadAfter = bench::loadAverage();
    const double idle = idleCpuSeconds(plugins);

    std::printf("\n");
    printComparison("plug-ins at both ends:", pluginTp, pluginLat, rawTp, rawLat);
    std::printf("\n");
    printComparison("plug-in publisher, raw SUB receivers (the publishing path alone):", publisherTp, publisherLat,
                    rawTp, rawLat);
    std::printf("\npublish call with nobody subscribed [ns]: plug-in %s, raw %s, ratio* %.2f\n",
                pluginAlone.text("%.0f [%.0f-%.0f]").c_str(), rawAlone.text("%.0f [%.0f-%.0f]").c_str(),
                ratio(pluginAlone, rawAlone));
    std::printf("\nper sample [us] by thread, medians of the runs (sender | receiver):\n");
    auto threadRow = [](const char* what, const char* name, const ThreadFigures& sender,
                        const ThreadFigures& receiver) {
        std::printf("%-10s %-28s%s |%s\n", what, name, sender.text().c_str(), receiver.text().c_str());
    };
    threadRow("CPU", "plug-ins", pluginTp.senderCpu, pluginTp.receiverCpu);
    threadRow("CPU", "raw cppzmq", rawTp.senderCpu, rawTp.receiverCpu);
    threadRow("CPU", "plug-in publisher, raw SUB", publisherTp.senderCpu, publisherTp.receiverCpu);
    threadRow("CPU wait", "plug-ins", pluginTp.senderQueued, pluginTp.receiverQueued);
    threadRow("CPU wait", "raw cppzmq", rawTp.senderQueued, rawTp.receiverQueued);
    threadRow("CPU wait", "plug-in publisher, raw SUB", publisherTp.senderQueued, publisherTp.receiverQueued);
    std::printf("per 1000 samples by thread, medians of the runs (sender | receiver):\n");
    threadRow("sleeps", "plug-ins", pluginTp.senderSleeps, pluginTp.receiverSleeps);
    threadRow("sleeps", "raw cppzmq", rawTp.senderSleeps, rawTp.receiverSleeps);
    threadRow("sleeps", "plug-in publisher, raw SUB", publisherTp.senderSleeps, publisherTp.receiverSleeps);
    threadRow("rd/wr", "plug-ins", pluginTp.senderCalls, pluginTp.receiverCalls);
    threadRow("rd/wr", "raw cppzmq", rawTp.senderCalls, rawTp.receiverCalls);
    threadRow("rd/wr", "plug-in publisher, raw SUB", publisherTp.senderCalls, publisherTp.receiverCalls);
    std::printf("\n* the median of the runs' ratios (each run measures raw and plug-in back to back)\n");
    std::printf("\nidle: a publisher and its subscriber, nothing published: %.4f CPU s over 2 s\n", idle);
    std::printf("load average before %s, after %s\n", loadBefore.c_str(), loadAfter.c_str());
    std::printf("targets: received samples/s >= 0.8x raw, publish calls/s >= 0.8x raw, latency median <= 1.2x raw,\n"
                "         p99 <= 2x raw, every sample received\n");
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
