// A most-recent read waiting out its time-out while another thread closes
// the subscriber: the close ends the wait and the read reports the closed
// subscriber instead of reading through the reader the close released.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "SubscriberTestSupport.h"
#include "qam/QamException.h"

namespace {

using namespace tamric_dds_sub_test;
using vek::qam::IllegalStateException;

class MrvCloseDuringRead : public DdsTest {};

TEST_F(MrvCloseDuringRead, EndsTheWaitAndRaisesForTheClosedSubscriber) {
    for (int round = 0; round < 4; ++round) {
        auto mrv = mrvSubscriber<AltMeasurementsKind>();
        std::promise<void> started;
        auto read = std::async(std::launch::async, [&] {
            started.set_value();
            const auto begun = std::chrono::steady_clock::now();
            try {
                mrv->readMostRecent(20s);
                ADD_FAILURE() << "round " << round << ": a read of a closed subscriber returned";
            } catch (const IllegalStateException& e) {
                EXPECT_EQ(std::string(e.what()), "Entity closed Uri: " + uri().string());
            }
            return std::chrono::steady_clock::now() - begun;
        });
        started.get_future().wait();
        mrv->close();
        // The close, not the 20 s time-out, ends the read.
        ASSERT_EQ(read.wait_for(10s), std::future_status::ready) << "round " << round;
        EXPECT_LT(read.get(), 10s) << "round " << round;
    }
}

}  // namespace
