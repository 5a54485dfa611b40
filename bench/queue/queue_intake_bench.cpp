// Intake throughput of the subscriber queue, in events per second: with no
// reader, with one reader blocked in readDataEvents, and with one asynchronous
// listener; next to a bare std::deque push under a mutex as the floor.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "qam/ps/DataEntity.h"
#include "qam/ps/queue/detail/QueuedSubscriberImpl.h"

namespace {

class Sample : public vek::qam::ps::DataEntity<Sample> {
public:
    virtual int getValue() const = 0;
};

class SampleImpl : public Sample {
public:
    explicit SampleImpl(int v = 0) : value(v) {}
    std::unique_ptr<Sample> clone() const override { return std::make_unique<SampleImpl>(value); }
    bool keyEquals(const Sample&) const override { return false; }
    std::unique_ptr<Sample> cloneKey() const override { return std::make_unique<SampleImpl>(); }
    bool hasKey() const override { return false; }
    int getValue() const override { return value; }
    void copy(const Sample& other) { value = other.getValue(); }

private:
    int value;
};

using Engine = vek::qam::ps::queue::detail::QueuedSubscriberImpl<Sample, SampleImpl>;
using Clock = std::chrono::steady_clock;

constexpr int kEvents = 300000;
constexpr int kRounds = 5;

// Runs body once to warm the heap up, then kRounds times, and returns the
// best rate in events per second.
template <class Body>
double bestRate(Body body) {
    body();
    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
        const double seconds = body();
        best = std::max(best, kEvents / seconds);
    }
    return best;
}

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Every sample is received when it was sent, so nothing is dropped.
void feed(Engine& engine, long receiveTime) {
    const double source = vek::qam::util::timestampToDouble(receiveTime);
    for (int i = 0; i < kEvents; ++i)
        engine.newData(std::make_unique<SampleImpl>(i), source, 1, receiveTime);
}

double dequeFloor() {
    std::mutex mutex;
    std::deque<std::unique_ptr<Sample>> queue;
    const auto start = Clock::now();
    for (int i = 0; i < kEvents; ++i) {
        auto sample = std::make_unique<SampleImpl>(i);
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(std::move(sample));
    }
    return seconds(start);
}

double noReader() {
    auto engine = std::make_shared<Engine>(std::vector<std::shared_ptr<vek::qam::ps::qos::QoS>>{});
    const long now = vek::qam::util::currentTimeMillis();
    const auto start = Clock::now();
    feed(*engine, now);
    const double s = seconds(start);
    if (engine->read(0).size() != static_cast<std::size_t>(kEvents))
        std::fprintf(stderr, "lost events\n");
    return s;
}

double blockedReader() {
    auto engine = std::make_shared<Engine>(std::vector<std::shared_ptr<vek::qam::ps::qos::QoS>>{});
    std::size_t taken = 0;
    std::thread reader([&] {
        std::vector<std::shared_ptr<vek::qam::ps::DataEvent<Sample>>> events;
        while (taken < static_cast<std::size_t>(kEvents)) {
            events.clear();
            taken += engine->readDataEvents(vek::qam::ps::DataEventFilter<Sample>(), events, 1000,
                                            std::chrono::milliseconds(10000));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the reader block first
    const long now = vek::qam::util::currentTimeMillis();
    const auto start = Clock::now();
    feed(*engine, now);
    const double s = seconds(start);
    reader.join();
    return s;
}

double asyncListener() {
    auto engine = std::make_shared<Engine>(std::vector<std::shared_ptr<vek::qam::ps::qos::QoS>>{});
    std::size_t heard = 0;
    auto handle = engine->subscribeAsync(vek::qam::ps::DataEventFilter<Sample>(),
                                         [&](auto&, const vek::qam::ps::DataEvent<Sample>&) { ++heard; });
    const long now = vek::qam::util::currentTimeMillis();
    const auto start = Clock::now();
    feed(*engine, now);
    const double s = seconds(start);
    if (heard != static_cast<std::size_t>(kEvents))
        std::fprintf(stderr, "lost events\n");
    return s;
}

}  // namespace

int main() {
    // Keep freed memory in the process, so that no round pays for page faults
    // that another did not.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    std::printf("subscriber queue intake, %d events per round, best of %d rounds\n", kEvents, kRounds);
    std::printf("%-36s %14.0f events/s\n", "floor: std::deque push under mutex", bestRate(dequeFloor));
    std::printf("%-36s %14.0f events/s\n", "engine, no reader", bestRate(noReader));
    std::printf("%-36s %14.0f events/s\n", "engine, blocked readDataEvents", bestRate(blockedReader));
    std::printf("%-36s %14.0f events/s\n", "engine, asynchronous listener", bestRate(asyncListener));
    return 0;
}
