#pragma once
// A TCP relay in front of the test server that makes a node slow the way a
// server answering its requests concurrently is: the answer to each request
// whose message contains `marker` (a node id's text) is held until `delay()`
// after the request passed, each on its own clock, while every other answer
// passes at once. The server itself never stalls.
//
// Held answers overtake none but reach the client after later ones, so the
// relay renumbers the sequence numbers of the chunks it passes to the client;
// that takes unsigned, unencrypted connections, the only ones the tests use.
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace vek::qam::testing {

class AnswerDelayRelay {
public:
    // Listens on 127.0.0.1:listenPort and opens a connection to
    // 127.0.0.1:serverPort for each client it accepts. Throws
    // std::runtime_error when it cannot listen.
    AnswerDelayRelay(int listenPort, int serverPort, std::string marker,
                     std::function<std::chrono::milliseconds()> delay);
    // Closes every connection it relays.
    ~AnswerDelayRelay();
    AnswerDelayRelay(const AnswerDelayRelay&) = delete;
    AnswerDelayRelay& operator=(const AnswerDelayRelay&) = delete;

private:
    void run();

    const int serverPort;
    const std::string marker;
    const std::function<std::chrono::milliseconds()> delay;
    int listener = -1;
    int wakeRead = -1;
    int wakeWrite = -1;
    std::thread thread;
};

}  // namespace vek::qam::testing
