// A second process for the tests: calls AltCmds.Move through a synchronous
// client obtained from the qam core and prints each result on a line.
//   yrk_client_peer <uri> <count>
#include <iostream>
#include <string>

#include "qam/QamException.h"
#include "qam/ZocFactory.h"
#include "vorel/CommandInterfaces.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: yrk_client_peer <uri> <count>\n";
        return 2;
    }
    try {
        vek::qam::ZocFactory factory;
        auto client = factory.getClient<vorel::AltCmdsSync>(argv[1], {}, {});
        const int count = std::stoi(argv[2]);
        for (int i = 0; i < count; ++i)
            std::cout << client->Move(i + 0.5) << std::endl;
        client->close();
    } catch (const std::exception& e) {
        std::cout << "failed: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
