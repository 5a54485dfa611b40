// A listener that closes or drops a DDS publisher runs on Fast DDS's receive
// thread, the thread that brings the acknowledgments of remote reliable
// readers: the release must not wait for them there. The publisher's reader,
// tamric_dds_ack_peer in another process, is stopped (SIGSTOP) before the
// listener runs, so that a release waiting on the listener's thread waits
// the whole (long) acknowledgment wait, which the watchdog catches well
// before the stopped participant's lease runs out. The samples that run the
// listener come from tamric_dds_two_process_peer in a third process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "qam/ZocFactory.h"
#include "qam/ps/Publisher.h"
#include "qam/ps/Subscriber.h"
#include "qam/testing/DdsDomain.h"
#include "qam/testing/Watchdog.h"
#include "tamric/TamricTypeTraits.h"

namespace {

using namespace std::chrono_literals;
using T = tamric::AltMeasurements;

std::string besideSelf(const std::string& program) {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.rfind('/') + 1) + program;
}

// A program beside the test, run on domain and topic, with its stdin and
// stdout on pipes.
struct Peer {
    Peer(const std::string& program, int domain, const std::string& topic) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0)
            throw std::runtime_error("pipe");
        const std::string path = besideSelf(program), domainText = std::to_string(domain);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::close(in[1]);
            ::close(out[0]);
            ::execl(path.c_str(), path.c_str(), domainText.c_str(), topic.c_str(), static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        toPeer = in[1];
        fromPeer = ::fdopen(out[0], "r");
    }
    // The peer's next line.
    std::string line() {
        char text[64] = {};
        return std::fgets(text, sizeof text, fromPeer) ? std::string(text) : std::string();
    }
    // The peer's wait status once its stdin is closed.
    int finish() {
        ::kill(pid, SIGCONT);
        ::close(toPeer);
        std::fclose(fromPeer);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    }
    pid_t pid = -1;
    int toPeer = -1;
    std::FILE* fromPeer = nullptr;
};

class PublisherReleasedInACallback : public ::testing::TestWithParam<const char*> {};

TEST_P(PublisherReleasedInACallback, DoesNotWaitForAcknowledgmentsOnTheListenersThread) {
    const bool drop = std::string(GetParam()) == "drop";
    const int domain = vek::qam::testing::reserveDdsDomainId();
    const std::string topic = GetParam();
    const std::string base = "dds://" + std::to_string(domain) + "/" + topic;
    vek::qam::ZocFactory factory;
    std::unique_ptr<vek::qam::ps::Publisher<T>> publisher =
        factory.getPublisher<T>(base + "_acked", {}, {{"dds.wait_for_ack.timeout_ms", "600000"}});
    auto subscriber = factory.getSubscriber<T>(base + "_trigger", {}, {{"dds.wait_for_ack.timeout_ms", "0"}});
    auto value = publisher->createDataEntity();

    Peer reader("tamric_dds_ack_peer", domain, topic + "_acked");
    ASSERT_EQ(reader.line(), "matched\n");
    ASSERT_EQ(::kill(reader.pid, SIGSTOP), 0);

    std::atomic<bool> first{true};
    std::promise<void> entered, released;
    auto handle = subscriber->subscribeAsync({}, [&](vek::qam::ps::Subscriber<T>&, const vek::qam::ps::DataEvent<T>&) {
        if (!first.exchange(false))
            return;
        entered.set_value();
        publisher->publish(*value, 0ms);
        if (drop)
            publisher.reset();
        else
            publisher->close();
        released.set_value();
    });
    Peer trigger("tamric_dds_two_process_peer", domain, topic + "_trigger");
    vek::qam::testing::runWithin(60s, "the first trigger sample", [&] { entered.get_future().get(); });
    vek::qam::testing::runWithin(10s, std::string("a publisher ") + (drop ? "dropped" : "closed") + " in a callback",
                                 [&] { released.get_future().get(); });

    handle->close();
    subscriber->close();
    for (Peer* peer : {&trigger, &reader}) {
        const int status = peer->finish();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

INSTANTIATE_TEST_SUITE_P(Both, PublisherReleasedInACallback, ::testing::Values("close", "drop"));

}  // namespace
