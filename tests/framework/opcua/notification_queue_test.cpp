// The registrations of an OPC UA client: a dropped registration is purged
// however its removal and the network thread's purge interleave. A removal
// that a purge cleared without taking its entry would stay registered (a
// monitored item left on the server) for the client's life. A race, so many
// rounds, each with a thread purging all the time.
#include <atomic>
#include <cstddef>
#include <thread>

#include <gtest/gtest.h>

#include "qam/util/Dispatcher.h"
#include "qam/util/NotificationQueue.h"

using vek::qam::util::Dispatcher;
using vek::qam::util::NotificationQueue;

namespace {

TEST(NotificationQueue, ARemovalIsPurgedWhateverPurgeComesBetweenItsSteps) {
    constexpr int rounds = 100000;
    Dispatcher dispatcher;
    NotificationQueue<int> queue(dispatcher);
    std::atomic<bool> purging{false}, inPurge{false}, stop{false};
    std::atomic<std::size_t> purged{0};
    std::thread purger([&] {
        while (!stop) {
            inPurge = true;
            if (purging)
                purged += queue.purge().size();
            inPurge = false;
        }
    });
    int lostIn = -1;
    for (int round = 0; round < rounds && lostIn < 0; ++round) {
        auto handle = queue.add(round);
        purging = true;
        handle = {};
        purging = false;
        while (inPurge)
            std::this_thread::yield();
        if (purged.exchange(0) + queue.purge().size() != 1)
            lostIn = round;
    }
    stop = true;
    purger.join();
    EXPECT_EQ(lostIn, -1) << "a removed registration stayed in the queue in round " << lostIn;
}

}  // namespace
