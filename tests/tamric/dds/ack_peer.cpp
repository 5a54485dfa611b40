// The remote reader of the publisher release tests: a plain reliable Fast DDS
// reader on <topic>, which acknowledges what the test's publisher writes
// while it runs. Prints "matched" once it has matched the test's writer, then
// waits for its stdin to close. The test stops it; should the test die
// meanwhile, the kernel kills it.
//
//   tamric_dds_ack_peer <domain> <topic>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "RawDds.h"

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    raw_dds::Reader<raw_dds::Alt> reader(std::atoi(argv[1]), argv[2], new raw_dds::AltTypeSupport());
    if (!reader.waitForWriters(1, std::chrono::seconds(30)))
        return 3;
    std::puts("matched");
    std::fflush(stdout);
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    return 0;
}
