// A server that closes hands the replies it has sent over to their
// connections first. The server runs in a child process that answers one
// request with a large reply, closes its server and ends at once; the caller
// is this process, with a plain DEALER.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "YrkTestSupport.h"
#include "qam/YrkQam.h"
#include "qam/rr/YrkServer.h"
#include "qam/util/YrkFrames.h"
#include "yrk.pb.h"

using namespace vek::qam;
using namespace yrktest;

namespace {

constexpr std::size_t kReplyBytes = 4 << 20;

// Answers its one request with kReplyBytes and then says so.
class LargeReply : public rr::YrkRrEntity {
public:
    explicit LargeReply(rr::YrkServer& server) : server_(server) {}
    std::promise<void> answered;

    void processRequest(zmq::socket_t& socket, const std::string& s1, const std::string& s2, const std::string& s3,
                        const yrk::rr::YrkHeader&) override {
        (void)util::readFrame(socket);
        server_.sendReply(socket, s1, s2, s3, std::string(kReplyBytes, 'r'));
        answered.set_value();
    }

private:
    rr::YrkServer& server_;
};

// The child: serves at port, writes a byte to ready once it serves, closes
// the server as soon as it has answered and ends without waiting for anything.
[[noreturn]] void serveOnceAndEnd(int port, int ready) {
    auto qam = YrkQam::create();
    auto server = qam->getServer(Uri("yrk://" + authority(port) + "/large"));
    auto service = std::make_shared<LargeReply>(*server);
    std::shared_ptr<rr::YrkRrEntity> entity = service;
    server->registerService("/large", entity);
    const char byte = 1;
    if (::write(ready, &byte, 1) != 1)
        ::_exit(2);
    if (service->answered.get_future().wait_for(20s) != std::future_status::ready)
        ::_exit(3);
    server->close();
    ::_exit(0);
}

TEST(YrkServerClose, TheLargeReplyOfTheLastRequestReachesItsCallerAfterTheServerProcessEnds) {
    constexpr int rounds = 8;
    int lost = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int port = freePort();
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            serveOnceAndEnd(port, ready[1]);
        }
        ::close(ready[1]);
        char byte = 0;
        const bool serving = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);

        zmq::context_t context;
        zmq::socket_t dealer(context, zmq::socket_type::dealer);
        dealer.set(zmq::sockopt::linger, 0);
        dealer.connect("tcp://" + authority(port));
        if (serving)
            sendMessage(dealer, {util::createFrame0(util::topicNameHash("/large")),
                                 yrk::rr::YrkHeader().SerializeAsString(), "request"});
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(serving);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "server process status " << status;
        // The server's process has ended: what it handed over is on its way
        // or here.
        Message reply;
        if (!receiveMessage(dealer, reply, 5s)) {
            ++lost;
            continue;
        }
        ASSERT_EQ(reply.size(), 3u);
        EXPECT_EQ(reply[2].size(), kReplyBytes);
    }
    EXPECT_EQ(lost, 0) << "replies lost in " << lost << " of " << rounds << " rounds";
}

}  // namespace
