// Callbacks of a DDS subscriber that call back into it. Listeners and
// notifiers run on Fast DDS's listener thread and synchronous listeners inside
// poll, each under a lock of the subscriber: what would wait for that lock
// (close, subscribe, subscribeAsync, poll) must refuse with
// IllegalStateException, and the delivery must go on; closing or dropping a
// subscription handle there, and closing the subscriber while a callback owns
// one of its handles, must not wait for the callback's own thread. Every case
// runs under a watchdog, so a hang fails at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SubscriberTestSupport.h"
#include "qam/QamException.h"
#include "qam/testing/LogCapture.h"
#include "qam/testing/Watchdog.h"

namespace {

using namespace tamric_dds_sub_test;
using vek::qam::IllegalStateException;
using vek::qam::ps::DataEvent;
using vek::qam::ps::DataEventFilter;
using vek::qam::ps::InstanceState;
using vek::qam::ps::Subscription;
using vek::qam::testing::runWithin;
using T = tamric::AltMeasurements;
using Filter = DataEventFilter<T>;
using Sub = vek::qam::ps::Subscriber<T>;
using Event = DataEvent<T>;
using Handle = std::unique_ptr<Subscription>;

constexpr auto kLimit = 60s;

std::string refusal(const std::string& operation) {
    if (operation == "readDataEvents")
        return "readDataEvents cannot wait inside a callback of the same subscriber: it would wait for samples that "
               "only the callback's own thread can bring";
    return operation +
           " cannot be called from a callback of the same subscriber: the callback runs under a lock the call needs";
}

Filter stateFilter(InstanceState state) {
    Filter f;
    f.setInstanceState(state);
    return f;
}

// Where the callback runs: a listener or a notifier on the listener thread,
// or a synchronous listener inside the test's poll.
enum class Kind { LISTENER, NOTIFIER, POLLED };

struct KindCase {
    const char* name;
    Kind kind;
};

class ReentryTest : public DdsTest {
protected:
    using K = AltMeasurementsKind;
    using Sample = K::DdsSample;

    void SetUp() override {
        sub = subscriber<K>();
        out = writer<K>();
        connect<Sample>(*out, *sub);
    }

    // Writes one sample from a thread of its own (Fast DDS may run the
    // listener on the writing thread) and waits until the callback has run
    // calls times; a synchronous subscription is served by polling meanwhile.
    void deliver(Kind kind, const std::atomic<int>& callCount, int calls, int seed) {
        auto writing = std::async(std::launch::async, [&] { out->write(seeded<Sample>(seed)); });
        // poll serves until its time-out, whatever it delivered.
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (kind == Kind::POLLED && callCount.load() < calls && std::chrono::steady_clock::now() < end)
            sub->poll(0, 100ms);
        EXPECT_TRUE(eventually([&] { return callCount.load() >= calls; }, 20s)) << "seed " << seed;
        writing.get();
    }

    Handle subscribe(Kind kind, std::function<void(Sub&)> body) {
        switch (kind) {
        case Kind::LISTENER:
            return sub->subscribeAsync(Filter(), Sub::Callback([body](Sub& s, const Event&) { body(s); }));
        case Kind::NOTIFIER:
            return sub->subscribeAsync(Filter(), Sub::Notifier(body));
        case Kind::POLLED:
            break;
        }
        return sub->subscribe(Filter(), [body](Sub& s, const Event&) { body(s); });
    }

    std::unique_ptr<Sub> sub;
    std::unique_ptr<PlainWriter> out;
};

class CallbackReentry : public ReentryTest, public ::testing::WithParamInterface<KindCase> {};

struct RefusedCall {
    const char* operation;
    std::function<void(Sub& given, Sub& application)> call;
};

TEST_P(CallbackReentry, OperationsThatNeedTheDeliveryLockAreRefusedAndTheDeliveryGoesOn) {
    const Kind kind = GetParam().kind;
    const std::vector<RefusedCall> calls{
        {"close", [](Sub& s, Sub&) { s.close(); }},
        {"close", [](Sub&, Sub& application) { application.close(); }},
        {"subscribe", [](Sub& s, Sub&) { s.subscribe(stateFilter(InstanceState::NOT_ALIVE), [](Sub&, const Event&) {}); }},
        {"subscribeAsync",
         [](Sub& s, Sub&) {
             s.subscribeAsync(stateFilter(InstanceState::NOT_ALIVE), Sub::Callback([](Sub&, const Event&) {}));
         }},
        {"subscribeAsync",
         [](Sub& s, Sub&) { s.subscribeAsync(stateFilter(InstanceState::NOT_ALIVE), Sub::Notifier([](Sub&) {})); }},
        {"poll", [](Sub& s, Sub&) { s.poll(0, 10ms); }},
        // Waiting reads wait for samples that only this delivery's thread brings.
        {"readDataEvents",
         [](Sub& s, Sub&) {
             std::vector<std::shared_ptr<Event>> events;
             s.readDataEvents(stateFilter(InstanceState::NOT_ALIVE), events, 1, 0ms);
         }},
        {"readDataEvents",
         [](Sub& s, Sub&) {
             std::vector<std::shared_ptr<Event>> events;
             s.readDataEvents(stateFilter(InstanceState::NOT_ALIVE), events, 0, 50ms);
         }},
    };
    runWithin(kLimit, GetParam().name, [&] {
        vek::qam::testing::LogCapture logs;
        std::mutex mutex;
        std::vector<std::string> outcomes;
        std::atomic<int> callCount{0};
        Sub* application = sub.get();
        // Each call of the callback tries the next operation.
        std::size_t tried = 0;
        Handle handle = subscribe(kind, [&](Sub& s) {
            std::lock_guard<std::mutex> lock(mutex);
            if (tried < calls.size()) {
                std::string outcome = "nothing thrown";
                try {
                    calls[tried].call(s, *application);
                } catch (const IllegalStateException& e) {
                    outcome = e.what();
                }
                outcomes.push_back(outcome);
                ++tried;
            }
            ++callCount;
        });
        int written = 0;
        while (true) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (tried == calls.size())
                    break;
            }
            ++written;
            deliver(kind, callCount, callCount.load() + 1, written);
            ASSERT_LT(written, 20);
        }
        ASSERT_EQ(outcomes.size(), calls.size());
        for (std::size_t i = 0; i < calls.size(); ++i)
            EXPECT_EQ(outcomes[i], refusal(calls[i].operation)) << "call " << i;
        EXPECT_EQ(logs.find("zoc.qam.dds.subscriber", "A subscriber cannot be closed from its own callback Uri:" +
                                                          uri().string())
                      .size(),
                  2u);
        // The delivery goes on, and nothing was taken from the reads but what
        // the listeners took.
        ++written;
        deliver(kind, callCount, callCount.load() + 1, written);
        const std::size_t kept = sub->read(0).size();
        if (kind == Kind::NOTIFIER)
            EXPECT_GE(kept, static_cast<std::size_t>(written));  // a notifier takes nothing
        else
            EXPECT_EQ(kept, 0u);
        handle->close();
        sub->close();
    });
}

INSTANTIATE_TEST_SUITE_P(Kinds, CallbackReentry,
                         ::testing::Values(KindCase{"listener", Kind::LISTENER}, KindCase{"notifier", Kind::NOTIFIER},
                                           KindCase{"polled", Kind::POLLED}),
                         [](const auto& info) { return std::string(info.param.name); });

// A callback that ends its own subscription after two samples: the later
// samples stay for the reads, and the subscriber still closes.
struct EndCase {
    const char* name;
    Kind kind;
    bool drop;  // reset the handle instead of closing it
};

class EndedFromCallback : public ReentryTest {};

TEST_F(EndedFromCallback, AHandleClosedOrDroppedByItsOwnCallbackEndsWithoutWaiting) {
    const std::vector<EndCase> cases{
        {"listener closes", Kind::LISTENER, false}, {"listener drops", Kind::LISTENER, true},
        {"notifier closes", Kind::NOTIFIER, false}, {"notifier drops", Kind::NOTIFIER, true},
        {"polled closes", Kind::POLLED, false},     {"polled drops", Kind::POLLED, true},
    };
    int seed = 0;
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        runWithin(kLimit, c.name, [&] {
            std::atomic<int> callCount{0};
            Handle own;
            own = subscribe(c.kind, [&](Sub&) {
                if (++callCount == 2) {
                    if (c.drop)
                        own.reset();
                    else
                        own->close();
                }
            });
            deliver(c.kind, callCount, 1, ++seed);
            deliver(c.kind, callCount, 2, ++seed);
            out->write(seeded<Sample>(++seed));
            // The third sample comes to the reads, not to the callback.
            std::size_t read = 0;
            EXPECT_TRUE(eventually([&] {
                read += sub->read(0).size();
                return read >= (c.kind == Kind::NOTIFIER ? 3u : 1u);
            }));
            EXPECT_EQ(callCount.load(), 2);
            own.reset();
            // The filter is free again.
            EXPECT_NO_THROW(sub->subscribe(Filter(), [](Sub&, const Event&) {}));
        });
    }
    runWithin(kLimit, "close", [&] { sub->close(); });
}

// A callback owning a handle of its own subscriber (a closure keeping its
// handle): closing the subscriber destroys the callback once the close is
// over, and the handle it owned only marks itself closed.
TEST_F(EndedFromCallback, CloseWhileACallbackOwnsAHandleOfTheSubscriber) {
    for (const Kind kind : {Kind::LISTENER, Kind::NOTIFIER, Kind::POLLED}) {
        runWithin(kLimit, "close with a callback owning its handle", [&] {
            auto s = subscriber<K>();
            auto own = std::make_shared<Handle>();
            std::weak_ptr<Handle> watch = own;
            switch (kind) {
            case Kind::LISTENER:
                *own = s->subscribeAsync(Filter(), Sub::Callback([own](Sub&, const Event&) {}));
                break;
            case Kind::NOTIFIER:
                *own = s->subscribeAsync(Filter(), Sub::Notifier([own](Sub&) {}));
                break;
            case Kind::POLLED:
                *own = s->subscribe(Filter(), [own](Sub&, const Event&) {});
                break;
            }
            own.reset();  // only the callback holds it now
            s->close();
            EXPECT_TRUE(watch.expired());
        });
    }
}

// A read of another subscriber that blocks inside a listener is woken by the
// close of that subscriber, which would otherwise wait for the listener for
// ever. (A waiting read of the listener's own subscriber is refused.)
TEST_F(EndedFromCallback, CloseWakesAReadBlockedInsideAListener) {
    runWithin(kLimit, "close with a read blocked in a listener", [&] {
        auto other = subscriber<K>();
        std::atomic<bool> entered{false};
        std::atomic<bool> returned{false};
        Handle handle = sub->subscribeAsync(
            stateFilter(InstanceState::ALIVE), Sub::Callback([&](Sub&, const Event&) {
                if (entered.exchange(true))
                    return;
                std::vector<std::shared_ptr<Event>> events;
                other->readDataEvents(stateFilter(InstanceState::NOT_ALIVE), events, 1, 0ms);
                returned = true;
            }));
        auto writing = std::async(std::launch::async, [&] { out->write(seeded<Sample>(1)); });
        ASSERT_TRUE(eventually([&] { return entered.load(); }));
        other->close();
        EXPECT_TRUE(eventually([&] { return returned.load(); }));
        writing.get();
        handle.reset();
        sub->close();
    });
}

}  // namespace
