// vorel over YRK, end to end: this program starts a copy of itself as the
// server process, then acts as the client.
//
//   qam-example                      both roles (the server in a child process)
//   qam-example server CMD_PORT PUB_PORT
//   qam-example client CMD_PORT PUB_PORT
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>

#include "example.h"
#include "qam/testing/FreePort.h"

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the two processes share the terminal
    log4cplus::Initializer logging;
    log4cplus::BasicConfigurator::doConfigure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);
    try {
        if (argc == 4) {
            const auto endpoints = example::endpointsFor(std::atoi(argv[2]), std::atoi(argv[3]));
            const std::string role = argv[1];
            if (role == "server")
                return example::runServer(endpoints);
            if (role == "client")
                return example::runClient(endpoints);
        }
        if (argc != 1) {
            std::fprintf(stderr, "usage: %s [server|client CMD_PORT PUB_PORT]\n", argv[0]);
            return 2;
        }
        const std::string commandPort = std::to_string(vek::qam::testing::freePort());
        const std::string publicationPort = std::to_string(vek::qam::testing::freePort());
        std::fflush(stdout);
        const pid_t server = ::fork();
        if (server < 0)
            throw std::runtime_error("fork failed");
        if (server == 0) {
            ::execl("/proc/self/exe", argv[0], "server", commandPort.c_str(), publicationPort.c_str(),
                    static_cast<char*>(nullptr));
            std::perror("exec");
            std::_Exit(127);
        }
        const int clientResult =
            example::runClient(example::endpointsFor(std::stoi(commandPort), std::stoi(publicationPort)));
        int status = 0;
        ::waitpid(server, &status, 0);
        const int serverResult = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        std::printf("example: client exit %d, server exit %d\n", clientResult, serverResult);
        return clientResult != 0 ? clientResult : serverResult;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "example failed: %s\n", e.what());
        return 1;
    }
}
