// Closing a DDS publisher while other threads publish on it: the close waits
// for the writes under way, and every later publish is refused as on a closed
// publisher. The fault this guards against killed the process, so each round
// runs in a child process whose exit status tells.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DdsTestSupport.h"
#include "qam/DdsQam.h"
#include "qam/QamException.h"
#include "qam/ps/DdsPublisherDelegator.h"
#include "qam/testing/DdsDomain.h"
#include "qam/testing/Watchdog.h"

namespace {

using namespace std::chrono_literals;
using T = tamric::AltMeasurements;
using ST = generated::ddsimpl::tamric::AltMeasurements;

constexpr int publishingThreads = 8;
constexpr int rounds = 5;

// Exit status 0 when every publishing thread, after at least one write, ended
// on "Entity closed"; 1 (with the odd message on stderr) otherwise.
[[noreturn]] void closeUnderPublishingThreads(int domain) {
    int failures = 0;
    vek::qam::testing::runWithin(60s, "close under publishing threads", [&] {
        const auto core = vek::qam::DdsQam::create();
        const vek::qam::Uri uri("dds://" + std::to_string(domain) + "/closing");
        std::unique_ptr<vek::qam::ps::Publisher<T>> publisher(vek::qam::ps::createDdsPublisher<T, ST>(
            core, uri, {}, {{"dds.wait_for_ack.timeout_ms", "0"}}));
        const std::string closed = "Entity closed Uri: " + uri.string();
        std::latch everyThreadWrote(publishingThreads);
        std::atomic<int> odd{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < publishingThreads; ++t) {
            threads.emplace_back([&] {
                auto value = publisher->createDataEntity();
                bool wrote = false;
                for (;;) {
                    try {
                        publisher->publish(*value, 0ms);
                    } catch (const vek::qam::IllegalStateException& e) {
                        if (e.what() != closed || !wrote) {
                            std::fprintf(stderr, "refused with: %s\n", e.what());
                            ++odd;
                        }
                        return;
                    } catch (const std::exception& e) {
                        std::fprintf(stderr, "failed with: %s\n", e.what());
                        ++odd;
                        if (!wrote)
                            everyThreadWrote.count_down();
                        return;
                    }
                    if (!wrote) {
                        wrote = true;
                        everyThreadWrote.count_down();
                    }
                }
            });
        }
        everyThreadWrote.wait();
        publisher->close();
        for (auto& thread : threads)
            thread.join();
        failures = odd.load();
    });
    std::fflush(stderr);
    std::_Exit(failures == 0 ? 0 : 1);
}

TEST(DdsPublisherClose, WaitsForWritesUnderWayAndRefusesLaterOnes) {
    // Threads of earlier tests may hold locks a forked child would need.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int domain = vek::qam::testing::reserveDdsDomainId();
    for (int round = 0; round < rounds; ++round)
        EXPECT_EXIT(closeUnderPublishingThreads(domain), ::testing::ExitedWithCode(0), "") << "round " << round;
}

}  // namespace
