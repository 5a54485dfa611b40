// Clients made and dropped on one thread, under an application's lock, while
// another thread calls std::exit, and an exit handler that takes that lock:
// neither a drop (which joins the client's network thread, which the end may
// refuse to go on) nor a making (which waits for the first connection, which
// that thread makes) may wait for a thread the end stopped, or the handler
// waits as long. Each round is a child process; the moment of the exit moves
// across the makings and drops from round to round, and the process must end
// within the end's own limit of its exit.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qam/testing/FreePort.h"
#include "qam/testing/OpcUaTestServer.h"
#include "qam/util/OpcUaClient.h"

using namespace std::chrono_literals;

namespace {

std::mutex* const appLock = new std::mutex;
std::atomic<int> drops{0};
std::atomic<bool> exitCalled{false};

[[noreturn]] void dropClientsUntilExit(std::chrono::microseconds exitAfter, int exitingNow) {
    // Registered before the OPC UA core's handler: runs after it.
    std::atexit([] { const std::lock_guard<std::mutex> hold(*appLock); });
    auto* server = new vek::qam::testing::OpcUaTestServer(vek::qam::testing::freePort());
    const std::string endpoint = server->endpoint();
    { const vek::qam::util::OpcUaClient first(endpoint); }
    std::thread([endpoint] {
        while (!exitCalled) {
            const std::lock_guard<std::mutex> hold(*appLock);
            try {
                std::make_shared<vek::qam::util::OpcUaClient>(endpoint).reset();
            } catch (...) {
            }
            ++drops;
        }
    }).detach();
    while (drops < 3)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(exitAfter);
    exitCalled = true;
    const char now = 'x';
    static_cast<void>(::write(exitingNow, &now, 1));
    std::exit(0);
}

TEST(ProcessEndRace, ClientsMadeAndDroppedWhileAnotherThreadExitsLetTheProcessEnd) {
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round) {
        const auto exitAfter = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(random));
        int exiting[2];
        ASSERT_EQ(::pipe(exiting), 0);
        const pid_t child = ::fork();
        if (child == 0)
            dropClientsUntilExit(exitAfter, exiting[1]);
        ::close(exiting[1]);
        char said = 0;
        const bool exited = ::read(exiting[0], &said, 1) == 1;
        ::close(exiting[0]);
        int status = 0;
        pid_t ended = 0;
        for (const auto deadline = std::chrono::steady_clock::now() + 4s;
             (ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(5ms);
        if (ended == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            FAIL() << "round " << round << ": the process had not ended 4 s after std::exit";
        }
        ASSERT_TRUE(exited) << "round " << round << ": ended before its exit, status " << status;
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ": status " << status;
    }
}

}  // namespace
