/*
 * Asks the kernel for an unused loopback TCP port by binding a socket to port 0 and reading back
 * the port it was given. The socket is closed before returning, so only the number is kept.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "example.h"

namespace example {

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("socket() failed");
    // sin_port stays zero from this value-initialization, which is what makes bind choose a free
    // ephemeral port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot find a free port");
    }
    ::close(fd);
    // For example, a bound port in network order becomes the host-order value, such as 40123, that
    // the URIs use.
    return ntohs(address.sin_port);
}

Endpoints endpointsFor(int commandPort, int publicationPort) {
    const std::string commands = "yrk://127.0.0.1:" + std::to_string(commandPort);
    const std::string publications = "yrk://127.0.0.1:" + std::to_string(publicationPort);
    return {commands + "/AltCmds", publications + "/alt/position", publications + "/alt/status"};
}

}  // namespace example
