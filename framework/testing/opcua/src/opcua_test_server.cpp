// The test server as a process of its own: opcua_test_server PORT
// [MAX_NODES_PER_WRITE]. Prints "ready" once it listens and runs until its
// standard input closes or reads a line.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "qam/testing/OpcUaTestServer.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [MAX_NODES_PER_WRITE]\n", argv[0]);
        return 2;
    }
    vek::qam::testing::OpcUaTestServer::Options options;
    if (argc > 2)
        options.maxNodesPerWrite = static_cast<std::uint32_t>(std::atoi(argv[2]));
    vek::qam::testing::OpcUaTestServer server(std::atoi(argv[1]), options);
    std::cout << "ready" << std::endl;
    std::string line;
    std::getline(std::cin, line);
    return 0;
}
