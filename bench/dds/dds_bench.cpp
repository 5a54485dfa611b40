// Ping-pong latency and throughput of AltMeasurements over DDS, between two
// processes and between two threads of one process: once through the plug-in (publisher and subscriber made by the qam
// core, as an application makes them) and once written directly on Fast DDS
// with the same QoS (a reliable, keep-all writer with a dynamically reserved
// history; a keep-all reader of the reader default reliability, best effort,
// with a reusable history, accepting both encodings), the same topic type and
// encoding,
// readers taking loaned samples in batches, woken by a wait set where a
// thread waits for the answer and by a listener where samples are only
// passed on. Prints
// both and their ratios.
//
// Raw Fast DDS is measured a second time with the echoing or counting reader
// served on a thread of its own, woken by a wait set: the hand-over from the
// writing thread to another one that the plug-in makes for every sample
// written in the process (publish never runs the process's listeners), so
// that its cost shows apart from the plug-in's own.
//
//   dds_bench [--samples N] [--rounds M] [--repeat R] [--mode both|inter|in]
//
// Between processes the program starts a copy of itself as the peer; in one
// process the peer is a thread of its own with its own DDS core (in-process
// samples take the plug-in's in-process path). Either way the peer reports
// "ready" and its results as lines on a pipe, and stops when its input pipe
// is closed. Samples carry their sequence
// number in HQT_Interface_altAxis_status_status; warm-up samples carry
// kWarmUp.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <fastdds/dds/core/LoanableSequence.hpp>
#include <fastdds/dds/core/condition/WaitSet.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>

#include "qam/ZocFactory.h"
#include "qam/ps/Publisher.h"
#include "qam/ps/Subscriber.h"
#include "qam/testing/DdsDomain.h"
#include "tamric/TamricTypeTraits.h"
#include "tamric/src/TamricDdsPubSubTypes.h"

namespace {

namespace dds = eprosima::fastdds::dds;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Sample = generated::dds_::tamric::AltMeasurements;
using Alt = tamric::AltMeasurements;

constexpr uint32_t kWarmUp = 0xFFFFFFFFu;
const vek::qam::Qam::Properties kProperties{{"dds.wait_for_ack.timeout_ms", "0"}};

// ------------------------------------------------------------------ raw side

// One participant with the AltMeasurements type, its own publisher and
// subscriber; readers and writers with the plug-in's QoS.
struct RawParticipant {
    dds::DomainParticipant* participant;
    dds::TypeSupport type{new generated::dds_::tamric::AltMeasurementsPubSubType()};
    dds::Publisher* publisher;
    dds::Subscriber* subscriber;

    explicit RawParticipant(int domain) {
        participant = dds::DomainParticipantFactory::get_instance()->create_participant(domain,
                                                                                         dds::PARTICIPANT_QOS_DEFAULT);
        type.register_type(participant);
        publisher = participant->create_publisher(dds::PUBLISHER_QOS_DEFAULT);
        subscriber = participant->create_subscriber(dds::SUBSCRIBER_QOS_DEFAULT);
    }
    ~RawParticipant() {
        participant->delete_contained_entities();
        dds::DomainParticipantFactory::get_instance()->delete_participant(participant);
    }
    dds::Topic* topic(const std::string& name) {
        return participant->create_topic(name, type.get_type_name(), dds::TOPIC_QOS_DEFAULT);
    }
    dds::DataWriter* writer(dds::Topic* topic) {
        dds::DataWriterQos qos;
        qos.history().kind = dds::KEEP_ALL_HISTORY_QOS;
        qos.history().depth = 1000;
        qos.endpoint().history_memory_policy = eprosima::fastdds::rtps::DYNAMIC_RESERVE_MEMORY_MODE;
        return publisher->create_datawriter(topic, qos);
    }
    dds::DataReader* reader(dds::Topic* topic, dds::DataReaderListener* listener = nullptr) {
        dds::DataReaderQos qos;
        qos.history().kind = dds::KEEP_ALL_HISTORY_QOS;
        qos.history().depth = 1000;
        qos.endpoint().history_memory_policy = eprosima::fastdds::rtps::DYNAMIC_REUSABLE_MEMORY_MODE;
        qos.representation().m_value = {dds::XCDR_DATA_REPRESENTATION, dds::XCDR2_DATA_REPRESENTATION};
        return subscriber->create_datareader(topic, qos, listener, dds::StatusMask::data_available());
    }
};

// Writes, retrying while the writer's history is full.
void rawWrite(dds::DataWriter* writer, const Sample& sample) {
    while (writer->write(&sample) != dds::RETCODE_OK) {
    }
}

// A wait set on a reader's data; each wake-up takes every sample as a loan.
struct RawTaker {
    dds::DataReader* reader;
    dds::WaitSet waitSet;
    explicit RawTaker(dds::DataReader* r) : reader(r) {
        reader->get_statuscondition().set_enabled_statuses(dds::StatusMask::data_available());
        waitSet.attach_condition(reader->get_statuscondition());
    }
    // Calls f on each sample taken within wait; false when none came.
    template <class F>
    bool takeSome(std::chrono::microseconds wait, F&& f) {
        dds::LoanableSequence<Sample> data;
        dds::SampleInfoSeq infos;
        if (reader->take(data, infos) != dds::RETCODE_OK) {
            dds::ConditionSeq active;
            waitSet.wait(active, dds::Duration_t(static_cast<long double>(wait.count()) / 1e6L));
            if (reader->take(data, infos) != dds::RETCODE_OK)
                return false;
        }
        for (dds::LoanableCollection::size_type i = 0; i < infos.length(); ++i)
            if (infos[i].valid_data)
                f(data[i]);
        reader->return_loan(data, infos);
        return true;
    }
};

// A listener that takes every sample as a loan on Fast DDS's receive thread,
// as soon as it is there: no hand-over to another thread.
template <class F>
class RawListener : public dds::DataReaderListener {
public:
    explicit RawListener(F f) : f_(std::move(f)) {}
    void on_data_available(dds::DataReader* reader) override {
        dds::LoanableSequence<Sample> data;
        dds::SampleInfoSeq infos;
        while (reader->take(data, infos) == dds::RETCODE_OK) {
            for (dds::LoanableCollection::size_type i = 0; i < infos.length(); ++i)
                if (infos[i].valid_data)
                    f_(data[i]);
            reader->return_loan(data, infos);
        }
    }

private:
    F f_;
};

// --------------------------------------------------------------- plug-in side

struct Plugin {
    vek::qam::ZocFactory factory;
    std::string uri(int domain, const std::string& topic) { return "dds://" + std::to_string(domain) + "/" + topic; }
    std::unique_ptr<vek::qam::ps::Publisher<Alt>> publisher(int domain, const std::string& topic) {
        return factory.getPublisher<Alt>(uri(domain, topic), {}, kProperties);
    }
    std::unique_ptr<vek::qam::ps::Subscriber<Alt>> subscriber(int domain, const std::string& topic) {
        return factory.getSubscriber<Alt>(uri(domain, topic), {}, kProperties);
    }
};

void pluginPublish(vek::qam::ps::Publisher<Alt>& publisher, const Alt& value) {
    for (;;) {
        try {
            publisher.publish(value, 1000ms);
            return;
        } catch (const std::runtime_error&) {  // history full: as the raw writer, try again
        }
    }
}

// ----------------------------------------------------------------- peer side

// Where a peer says its lines and learns that it is to stop.
struct PeerIo {
    int stop;
    FILE* out;
    void say(const std::string& line) const {
        std::fprintf(out, "%s\n", line.c_str());
        std::fflush(out);
    }
    void waitForStop() const {
        char c;
        while (::read(stop, &c, 1) > 0) {
        }
    }
};

// Echoes every ping back as a pong until the driver closes the pipe.
void peerRawEcho(const PeerIo& io, int domain) {
    RawParticipant p(domain);
    auto* writer = p.writer(p.topic("pong"));
    auto echo = [writer](const Sample& s) { rawWrite(writer, s); };
    RawListener<decltype(echo)> listener(echo);
    auto* reader = p.reader(p.topic("ping"), &listener);
    io.say("ready");
    io.waitForStop();
    p.subscriber->delete_datareader(reader);
}

// As peerRawEcho, but the pings are taken and echoed by a thread of the peer's
// own, woken by a wait set.
void peerRawHandedOverEcho(const PeerIo& io, int domain) {
    RawParticipant p(domain);
    auto* writer = p.writer(p.topic("pong"));
    RawTaker taker(p.reader(p.topic("ping")));
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        while (!stop)
            taker.takeSome(100ms, [writer](const Sample& s) { rawWrite(writer, s); });
    });
    io.say("ready");
    io.waitForStop();
    stop = true;
    echo.join();
}

void peerPluginEcho(const PeerIo& io, int domain) {
    Plugin plugin;
    auto publisher = plugin.publisher(domain, "pong");
    auto subscriber = plugin.subscriber(domain, "ping");
    auto subscription = subscriber->subscribeAsync(
        {}, vek::qam::ps::Subscriber<Alt>::Callback(
                [&](vek::qam::ps::Subscriber<Alt>&, const vek::qam::ps::DataEvent<Alt>& event) {
                    pluginPublish(*publisher, *event.getData());
                }));
    io.say("ready");
    io.waitForStop();
    subscription->close();
    subscriber->close();
    publisher->close();
}

// Counts n measured samples and reports "<count> <nanoseconds first to last>";
// gives up after 3 s without a new sample.
struct Counter {
    Counter(const PeerIo& io, long n) : io(io), n(n) {}
    const PeerIo& io;
    const long n;
    std::atomic<long> count{0};
    std::atomic<bool> joined{false};
    std::atomic<Clock::rep> first{0}, last{0};
    void seen(uint32_t seq) {
        if (seq == kWarmUp) {
            joined = true;
            return;
        }
        const auto now = Clock::now().time_since_epoch().count();
        if (count.fetch_add(1) == 0)
            first = now;
        last = now;
    }
    template <class Pump>
    void run(Pump&& pump) {
        while (!joined)
            pump();
        io.say("joined");
        auto lastChange = Clock::now();
        long before = 0;
        while (count < n && Clock::now() - lastChange < 3s) {
            pump();
            if (count != before) {
                before = count;
                lastChange = Clock::now();
            }
        }
        io.say(std::to_string(count.load()) + " " +
            std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::duration(last - first)).count()));
    }
};

void peerRawSink(const PeerIo& io, int domain, long n) {
    RawParticipant p(domain);
    Counter counter(io, n);
    auto count = [&counter](const Sample& s) { counter.seen(s.HQT_Interface_altAxis_status_status); };
    RawListener<decltype(count)> listener(count);
    auto* reader = p.reader(p.topic("flood"), &listener);
    io.say("ready");
    counter.run([] { std::this_thread::sleep_for(1ms); });
    p.subscriber->delete_datareader(reader);
}

// As peerRawSink, but the samples are taken by the peer's own thread, woken
// by a wait set.
void peerRawHandedOverSink(const PeerIo& io, int domain, long n) {
    RawParticipant p(domain);
    Counter counter(io, n);
    RawTaker taker(p.reader(p.topic("flood")));
    io.say("ready");
    counter.run([&] {
        taker.takeSome(1ms, [&counter](const Sample& s) { counter.seen(s.HQT_Interface_altAxis_status_status); });
    });
}

void peerPluginSink(const PeerIo& io, int domain, long n) {
    Plugin plugin;
    auto subscriber = plugin.subscriber(domain, "flood");
    Counter counter(io, n);
    auto subscription = subscriber->subscribeAsync(
        {}, vek::qam::ps::Subscriber<Alt>::Callback(
                [&](vek::qam::ps::Subscriber<Alt>&, const vek::qam::ps::DataEvent<Alt>& event) {
                    counter.seen(event.getData()->getHQT_Interface_altAxis_status_status());
                }));
    io.say("ready");
    counter.run([] { std::this_thread::sleep_for(1ms); });
    subscription->close();
    subscriber->close();
}

int runPeer(const PeerIo& io, const std::string& mode, int domain, long n) {
    if (mode == "raw-echo")
        peerRawEcho(io, domain);
    else if (mode == "raw-handed-over-echo")
        peerRawHandedOverEcho(io, domain);
    else if (mode == "plugin-echo")
        peerPluginEcho(io, domain);
    else if (mode == "raw-sink")
        peerRawSink(io, domain, n);
    else if (mode == "raw-handed-over-sink")
        peerRawHandedOverSink(io, domain, n);
    else if (mode == "plugin-sink")
        peerPluginSink(io, domain, n);
    return 0;
}

// --------------------------------------------------------------- driver side

// Where the peer runs: "inter" a process of its own, "in" a thread of this one.
std::string gPeerPlace = "inter";

// The peer, its input pipe (closed to stop it) and its output lines.
class Peer {
public:
    Peer(const char* self, const std::string& mode, int domain, long n) {
        int toPeer[2], fromPeer[2];
        if (::pipe(toPeer) != 0 || ::pipe(fromPeer) != 0)
            std::abort();
        if (gPeerPlace == "in") {
            thread_ = std::thread([=] {
                FILE* out = ::fdopen(fromPeer[1], "w");
                runPeer(PeerIo{toPeer[0], out}, mode, domain, n);
                std::fclose(out);
                ::close(toPeer[0]);
            });
        } else {
            pid_ = ::fork();
            if (pid_ == 0) {
                ::dup2(toPeer[0], STDIN_FILENO);
                ::dup2(fromPeer[1], STDOUT_FILENO);
                ::close(toPeer[1]);
                ::close(fromPeer[0]);
                const std::string d = std::to_string(domain), count = std::to_string(n);
                ::execl(self, self, "--peer", mode.c_str(), d.c_str(), count.c_str(), static_cast<char*>(nullptr));
                std::_Exit(127);
            }
            ::close(toPeer[0]);
            ::close(fromPeer[1]);
        }
        in_ = toPeer[1];
        out_ = ::fdopen(fromPeer[0], "r");
    }
    ~Peer() {
        if (in_ >= 0)
            ::close(in_);
        if (thread_.joinable()) {
            thread_.join();
        } else {
            int status;
            ::waitpid(pid_, &status, 0);
        }
        std::fclose(out_);
    }
    std::string line() {
        char buffer[256];
        if (!std::fgets(buffer, sizeof buffer, out_))
            return {};
        std::string s(buffer);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        return s;
    }
    bool readable(std::chrono::milliseconds wait) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(::fileno(out_), &set);
        timeval tv{0, static_cast<suseconds_t>(wait.count() * 1000)};
        return ::select(::fileno(out_) + 1, &set, nullptr, nullptr, &tv) > 0;
    }
    void stop() {
        ::close(in_);
        in_ = -1;
    }

private:
    pid_t pid_ = -1;
    std::thread thread_;
    int in_ = -1;
    FILE* out_;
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

// Warm-up pings until one comes back, then timed rounds, each answered before
// the next.
template <class Ping, class Pong>
Latency drivePingPong(long rounds, Ping&& ping, Pong&& pong) {
    const auto giveUp = Clock::now() + 30s;
    do
        ping(kWarmUp);
    while (!pong(kWarmUp, 20ms) && Clock::now() < giveUp);
    for (int i = 0; i < 100; ++i) {  // let the peer's path settle
        ping(kWarmUp);
        pong(kWarmUp, 1000ms);
    }
    std::vector<double> rtts;
    rtts.reserve(rounds);
    long lost = 0;
    for (long i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        ping(static_cast<uint32_t>(i));
        if (!pong(static_cast<uint32_t>(i), 2000ms)) {
            ++lost;
            continue;
        }
        rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return summarise(rtts, lost);
}

Latency rawPingPong(const char* self, long rounds, const char* echo) {
    const int domain = vek::qam::testing::reserveDdsDomainId();
    Peer peer(self, echo, domain, 0);
    if (peer.line() != "ready")
        return {};
    RawParticipant p(domain);
    auto* writer = p.writer(p.topic("ping"));
    RawTaker taker(p.reader(p.topic("pong")));
    Sample sample;
    return drivePingPong(
        rounds,
        [&](uint32_t seq) {
            sample.HQT_Interface_altAxis_status_status = seq;
            rawWrite(writer, sample);
        },
        [&](uint32_t seq, std::chrono::milliseconds wait) {
            const auto until = Clock::now() + wait;
            bool found = false;
            while (!found && Clock::now() < until) {
                taker.takeSome(std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now()),
                               [&](const Sample& s) { found = found || s.HQT_Interface_altAxis_status_status == seq; });
            }
            return found;
        });
}

Latency pluginPingPong(const char* self, long rounds) {
    const int domain = vek::qam::testing::reserveDdsDomainId();
    Peer peer(self, "plugin-echo", domain, 0);
    if (peer.line() != "ready")
        return {};
    Plugin plugin;
    auto publisher = plugin.publisher(domain, "ping");
    auto subscriber = plugin.subscriber(domain, "pong");
    auto value = publisher->createDataEntity();
    std::vector<std::shared_ptr<vek::qam::ps::DataEvent<Alt>>> events;
    auto latency = drivePingPong(
        rounds,
        [&](uint32_t seq) {
            value->setHQT_Interface_altAxis_status_status(seq);
            pluginPublish(*publisher, *value);
        },
        [&](uint32_t seq, std::chrono::milliseconds wait) {
            const auto until = Clock::now() + wait;
            for (;;) {
                // With a count limit, a timeout of 0 would mean no deadline.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
                if (left < 1ms)
                    break;
                events.clear();
                subscriber->readDataEvents({}, events, 1, left);
                for (const auto& e : events)
                    if (e->getData() && e->getData()->getHQT_Interface_altAxis_status_status() == seq)
                        return true;
            }
            return false;
        });
    subscriber->close();
    publisher->close();
    return latency;
}

struct Throughput {
    long sent = 0, received = 0;
    double seconds = 0;
    double rate() const { return seconds > 0 ? received / seconds : 0; }
};

// Warm-up samples until the peer has joined, then n measured ones; the peer
// reports how many arrived between its first and last receipt.
template <class Send>
Throughput driveThroughput(Peer& peer, long n, Send&& send) {
    while (!peer.readable(10ms))
        send(kWarmUp);
    peer.line();  // "joined"
    std::this_thread::sleep_for(50ms);
    for (long i = 0; i < n; ++i)
        send(static_cast<uint32_t>(i));
    std::istringstream report(peer.line());
    Throughput t;
    long nanos = 0;
    report >> t.received >> nanos;
    t.sent = n;
    t.seconds = nanos / 1e9;
    return t;
}

Throughput rawThroughput(const char* self, long n, const char* sink) {
    const int domain = vek::qam::testing::reserveDdsDomainId();
    Peer peer(self, sink, domain, n);
    if (peer.line() != "ready")
        return {};
    RawParticipant p(domain);
    auto* writer = p.writer(p.topic("flood"));
    Sample sample;
    return driveThroughput(peer, n, [&](uint32_t seq) {
        sample.HQT_Interface_altAxis_status_status = seq;
        rawWrite(writer, sample);
    });
}

Throughput pluginThroughput(const char* self, long n) {
    const int domain = vek::qam::testing::reserveDdsDomainId();
    Peer peer(self, "plugin-sink", domain, n);
    if (peer.line() != "ready")
        return {};
    Plugin plugin;
    auto publisher = plugin.publisher(domain, "flood");
    auto value = publisher->createDataEntity();
    auto t = driveThroughput(peer, n, [&](uint32_t seq) {
        value->setHQT_Interface_altAxis_status_status(seq);
        pluginPublish(*publisher, *value);
    });
    publisher->close();
    return t;
}

}  // namespace

namespace {

// The figures of one way of receiving, gathered over the runs.
struct Runs {
    std::vector<double> median, p99, rate;
    long lost = 0, received = 0;
    void add(const Latency& l, const Throughput& t) {
        median.push_back(l.median);
        p99.push_back(l.p99);
        lost += l.lost;
        rate.push_back(t.rate());
        received += t.received;
    }
};

double medianOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

// Runs the rounds with the peer in place and prints the figures.
void measure(const char* self, const std::string& place, long samples, long rounds, long repeats) {
    gPeerPlace = place;
    std::printf("\nAltMeasurements over DDS %s: %ld ping-pong rounds and %ld samples,\n"
                "%ld runs each, raw, raw handed over and plug-in alternating; medians of the runs\n",
                place == "in" ? "between two threads of one process" : "between two processes", rounds, samples,
                repeats);
    Runs raw, handed, plugin;
    for (long r = 0; r < repeats; ++r) {
        const Latency rawL = rawPingPong(self, rounds, "raw-echo");
        const Latency handedL = rawPingPong(self, rounds, "raw-handed-over-echo");
        const Latency pluginL = pluginPingPong(self, rounds);
        const Throughput rawT = rawThroughput(self, samples, "raw-sink");
        const Throughput handedT = rawThroughput(self, samples, "raw-handed-over-sink");
        const Throughput pluginT = pluginThroughput(self, samples);
        raw.add(rawL, rawT);
        handed.add(handedL, handedT);
        plugin.add(pluginL, pluginT);
    }
    const long sent = samples * repeats;
    const auto latency = [](const char* label, const char* name, const Runs& runs) {
        std::printf("%-22s%-18s median %8.1f us  p99 %8.1f us  lost %ld\n", label, name, medianOf(runs.median),
                    medianOf(runs.p99), runs.lost);
    };
    const auto latencyRatio = [](const char* name, const Runs& a, const Runs& b) {
        std::printf("%-22s%-18s median %8.2f     p99 %8.2f\n", "", name, ratio(medianOf(a.median), medianOf(b.median)),
                    ratio(medianOf(a.p99), medianOf(b.p99)));
    };
    const auto throughput = [sent](const char* label, const char* name, const Runs& runs) {
        std::printf("%-22s%-18s %10.0f samples/s (%ld of %ld received)\n", label, name, medianOf(runs.rate),
                    runs.received, sent);
    };
    const auto throughputRatio = [](const char* name, const Runs& a, const Runs& b) {
        std::printf("%-22s%-18s %10.2f\n", "", name, ratio(medianOf(a.rate), medianOf(b.rate)));
    };
    latency("latency, round trip", "raw Fast DDS", raw);
    latency("", "raw handed over", handed);
    latency("", "plug-in", plugin);
    latencyRatio("plug-in/raw", plugin, raw);
    latencyRatio("plug-in/handed", plugin, handed);
    throughput("throughput", "raw Fast DDS", raw);
    throughput("", "raw handed over", handed);
    throughput("", "plug-in", plugin);
    throughputRatio("plug-in/raw", plugin, raw);
    throughputRatio("plug-in/handed", plugin, handed);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    log4cplus::Initializer initializer;
    log4cplus::BasicConfigurator::doConfigure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::ERROR_LOG_LEVEL);

    if (argc == 5 && std::string(argv[1]) == "--peer")
        return runPeer(PeerIo{STDIN_FILENO, stdout}, argv[2], std::atoi(argv[3]), std::atol(argv[4]));

    long samples = 100000, rounds = 3000, repeats = 3;
    std::string mode = "both";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--samples")
            samples = std::atol(argv[i + 1]);
        else if (std::string(argv[i]) == "--rounds")
            rounds = std::atol(argv[i + 1]);
        else if (std::string(argv[i]) == "--repeat")
            repeats = std::max(1L, std::atol(argv[i + 1]));
        else if (std::string(argv[i]) == "--mode")
            mode = argv[i + 1];
    }
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return 1;
    self[length] = '\0';

    if (mode != "in")
        measure(self, "inter", samples, rounds, repeats);
    if (mode != "inter")
        measure(self, "in", samples, rounds, repeats);
    return 0;
}
