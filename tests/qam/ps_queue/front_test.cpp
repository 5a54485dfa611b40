// The subscriber front: forwarding to its engine and the receive time of
// each sample.
#include <gtest/gtest.h>

#include "QueueTestSupport.h"
#include "qam/ps/queue/QueuedSubscriber.h"

namespace queue_test {
namespace {

using Front = vek::qam::ps::queue::QueuedSubscriber<Sample, SampleImpl>;
using Subscriber = vek::qam::ps::Subscriber<Sample>;

// The current clock converted by timestampToDouble; the latency test below treats the unit as
// seconds, since subtracting 60 exceeds a 5000 ms bound.
double nowSeconds() { return vek::qam::util::timestampToDouble(vek::qam::util::currentTimeMillis()); }

TEST(Front, StampsTheReceiveTimeAndForwardsEveryOperation) {
    // Latency bound of 5000 ms and no deadline. Before any arrival, every read form returns
    // nothing.
    Front front(qosOf(5000, 0));
    EXPECT_TRUE(front.read(0).empty());
    EXPECT_FALSE(front.loanedRead());
    Events events;
    EXPECT_EQ(front.readDataEvents(Filter(), events, 0, milliseconds(0)), 0u);

    front.newData(std::make_unique<SampleImpl>(1), nowSeconds(), 1);
    front.newData(std::make_unique<SampleImpl>(2), nowSeconds() - 60, 1);  // beyond the latency bound
    front.newData(nullptr, nowSeconds(), 1);                               // an event without data
    auto loan = front.loanedRead();
    ASSERT_TRUE(loan);
    EXPECT_EQ(loan->getData().getValue(), 1);
    // Nothing is left for read: the loan took sample 1, sample 2 was dropped at intake, and the
    // event without data is not returned.
    EXPECT_TRUE(front.read(0).empty());

    SampleImpl instance;
    // The instance reads of this keyless front all return false or an empty loan.
    EXPECT_FALSE(front.readInstance(instance));
    EXPECT_FALSE(front.readInstance(instance, instance));
    EXPECT_FALSE(front.loanedReadInstance(instance));
    // Each call yields a distinct entity.
    EXPECT_NE(front.createDataEntity(), front.createDataEntity());
}

// Sample 1 is a first sample, so only the listener fires; sample 2 is a next sample and fires only
// the notifier. The synchronous subscription delivers only through poll, which finds sample 2 and
// returns 1.
TEST(Front, CallbacksReceiveTheEngineNotTheFront) {
    Front front(QoSList{});
    std::vector<const Subscriber*> given;
    auto listener = front.subscribeAsync(filterOf(State::ANY, {InstanceEvent::FIRST_SAMPLE}),
                                         [&](Subscriber& s, const Event&) { given.push_back(&s); });
    auto notifier = front.subscribeAsync(filterOf(State::ANY, {InstanceEvent::NEXT_SAMPLE}),
                                         std::function<void(Subscriber&)>([&](Subscriber& s) { given.push_back(&s); }));
    front.newData(std::make_unique<SampleImpl>(1), nowSeconds(), 1);
    front.newData(std::make_unique<SampleImpl>(2), nowSeconds(), 1);
    notifier.reset();
    auto sync = front.subscribe(filterOf(State::ANY, {InstanceEvent::NEXT_SAMPLE}),
                                [&](Subscriber& s, const Event&) { given.push_back(&s); });
    EXPECT_EQ(front.poll(0, milliseconds(0)), 1u);
    ASSERT_EQ(given.size(), 3u);
    // Every callback got the same subscriber, and it is not the front.
    EXPECT_NE(given[0], static_cast<const Subscriber*>(&front));
    EXPECT_EQ(given[1], given[0]);
    EXPECT_EQ(given[2], given[0]);
}

TEST(Front, CloseClosesTheEngineAndHandlesOutliveTheFront) {
    auto front = std::make_unique<Front>(QoSList{});
    // The engine, as callbacks receive it: watched without keeping it.
    std::weak_ptr<Engine> engine;
    auto probe = front->subscribeAsync(Filter(), std::function<void(Subscriber&)>([&](Subscriber& s) {
                                           // The first arrival runs the notifier, which records
                                           // the engine behind the subscriber it is given.
                                           engine = dynamic_cast<Engine&>(s).shared_from_this();
                                       }));
    front->newData(std::make_unique<SampleImpl>(1), nowSeconds(), 1);
    probe.reset();
    ASSERT_FALSE(engine.expired());
    auto handle = front->subscribe(Filter(), [](auto&, const Event&) {});
    front->close();
    // A second close is accepted; only use after close is expected to throw.
    front->close();
    EXPECT_THROW(front->read(0), vek::qam::IllegalStateException);
    front.reset();
    EXPECT_FALSE(engine.expired()) << "the handle keeps the engine it removes its entry from";
    handle->close();
    handle.reset();
    EXPECT_TRUE(engine.expired()) << "nothing else keeps the engine";
}

}  // namespace
}  // namespace queue_test
