/*
 * Relays OPC UA TCP between each accepted client and a connection of its own to the server, on one
 * thread that polls a wake pipe, the listener and both sockets of every link. Incoming bytes are
 * cut into whole chunks. Client chunks pass on at once, and an MSG request whose body holds the
 * marker has its request id noted with a due time of now plus delay(). Server chunks answering
 * such a request are held until that time, all others pass at once, and every chunk sent to a
 * client gets that link's next sequence number.
 */
#include "AnswerDelayRelay.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <stdexcept>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vek::qam::testing {

namespace {

using Clock = std::chrono::steady_clock;

// OPC UA TCP: every chunk starts with its three-letter type, a chunk kind
// ('F' final, 'C' continued, 'A' aborted) and its whole size, little endian.
constexpr std::size_t chunkHeaderSize = 8;
// A symmetric chunk ("MSG", "CLO"): channel id, token id, then the sequence
// number and the request id.
constexpr std::size_t symmetricSequenceAt = 16;

// Reads four bytes at `at` as little endian: the byte at at+3 is shifted in first and ends
// highest, so bytes 01 02 00 00 give 0x0201 = 513.
std::uint32_t readUInt32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

// Overwrites four existing bytes in place, low byte first, so the chunk's length never changes.
void writeUInt32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

bool isType(const std::string& chunk, const char* type) { return chunk.compare(0, 3, type) == 0; }

// Where the sequence number of a chunk is, or 0 for a chunk without one.
std::size_t sequenceAt(const std::string& chunk) {
    // The sequence number sits at a fixed offset here, but is only reported when it and the
    // request id after it fit in the chunk.
    if (isType(chunk, "MSG") || isType(chunk, "CLO"))
        return chunk.size() >= symmetricSequenceAt + 8 ? symmetricSequenceAt : 0;
    if (!isType(chunk, "OPN"))
        return 0;
    // Channel id, then the policy URI, the sender's certificate and the
    // receiver's thumbprint, each a length (-1: none) and its bytes.
    std::size_t at = 12;
    // Example: a policy URI of 47 bytes and no certificate or thumbprint (-1 each) move `at` from
    // 12 to 63, 67 and 71, so the sequence number is at 71 when the chunk holds at least 79 bytes.
    for (int field = 0; field < 3; ++field) {
        if (chunk.size() < at + 4)
            return 0;
        const auto length = static_cast<std::int32_t>(readUInt32(chunk, at));
        at += 4 + static_cast<std::size_t>(std::max(length, 0));
    }
    return chunk.size() >= at + 8 ? at : 0;
}

// Takes the complete chunks off the front of buffer.
std::vector<std::string> takeChunks(std::string& buffer) {
    std::vector<std::string> chunks;
    std::size_t at = 0;
    // Example: from a 30-byte buffer whose first header says 12, that chunk is taken; if the next
    // says 24, only 18 bytes remain, the loop stops, and those 18 bytes wait for the next receive.
    while (buffer.size() - at >= chunkHeaderSize) {
        const std::size_t size = readUInt32(buffer, at + 4);
        // A size below the header would never advance `at`; the throw ends this link in run().
        if (size < chunkHeaderSize)
            throw std::runtime_error("malformed OPC UA chunk");
        if (buffer.size() - at < size)
            break;
        chunks.push_back(buffer.substr(at, size));
        at += size;
    }
    buffer.erase(0, at);
    return chunks;
}

void sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE; partial sends loop
        // on, EINTR retries.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("relay peer gone");
        sent += static_cast<std::size_t>(n);
    }
}

// Appends what fd has to buffer; false once the peer has closed.
bool receive(int fd, std::string& buffer) {
    char bytes[65536];
    // One recv per poll wakeup; EINTR counts as nothing read, while 0 (an orderly close) or an
    // error reports the peer gone.
    const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
    if (n < 0 && errno == EINTR)
        return true;
    if (n <= 0)
        return false;
    buffer.append(bytes, static_cast<std::size_t>(n));
    return true;
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// One client's connection and the relay's own to the server.
struct Link {
    int client = -1;
    int server = -1;
    std::string fromClient;
    std::string fromServer;
    // The requests to delay, by request id: when their answers may pass.
    std::map<std::uint32_t, Clock::time_point> delayed;
    struct Held {
        Clock::time_point due;
        std::string chunk;
    };
    std::vector<Held> held;  // in the order the server sent them
    // False until the first chunk with a sequence number reaches the client; that chunk's own
    // number becomes the start.
    bool numbering = false;
    std::uint32_t nextSequence = 0;

    // Links live in a std::list, which never moves or copies them, so each descriptor is closed
    // once, when its link is erased or run() returns.
    ~Link() {
        if (client >= 0)
            ::close(client);
        if (server >= 0)
            ::close(server);
    }

    // Example: the server sends 5, 6 and 7 and the answer numbered 6 is held; the client gets 5 as
    // 5, 7 as 6, and the held one as 7, consecutive in arrival order. Chunks for which sequenceAt
    // gives 0 pass unchanged.
    void toClient(std::string chunk) {
        const std::size_t at = sequenceAt(chunk);
        if (at != 0) {
            if (!numbering) {
                numbering = true;
                nextSequence = readUInt32(chunk, at);
            }
            writeUInt32(chunk, at, nextSequence++);
        }
        sendAll(client, chunk);
    }

    // Sends every held chunk whose due time has come and keeps the rest in the server's order.
    void passDue(Clock::time_point now) {
        for (auto it = held.begin(); it != held.end();) {
            if (it->due > now) {
                ++it;
                continue;
            }
            toClient(std::move(it->chunk));
            it = held.erase(it);
        }
    }
};

}  // namespace

AnswerDelayRelay::AnswerDelayRelay(int listenPort, int serverPort_, std::string marker_,
                                   std::function<std::chrono::milliseconds()> delay_)
    : serverPort(serverPort_), marker(std::move(marker_)), delay(std::move(delay_)) {
    // SO_REUSEADDR lets the relay bind a port whose earlier connections still linger in TIME_WAIT.
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = loopback(listenPort);
    int pipeFds[2];
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0 || ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        // The errno text is taken before close() can change errno.
        const std::string reason = std::strerror(errno);
        if (listener >= 0)
            ::close(listener);
        throw std::runtime_error("the answer relay cannot listen on port " + std::to_string(listenPort) + ": " +
                                 reason);
    }
    wakeRead = pipeFds[0];
    wakeWrite = pipeFds[1];
    // Started only after every descriptor is set, since run() reads them.
    thread = std::thread([this] { run(); });
}

AnswerDelayRelay::~AnswerDelayRelay() {
    const char stop = 0;
    // One byte on the pipe is the stop signal; the join comes before closing, so the thread never
    // polls a closed descriptor.
    while (::write(wakeWrite, &stop, 1) < 0 && errno == EINTR) {
    }
    thread.join();
    ::close(listener);
    ::close(wakeRead);
    ::close(wakeWrite);
}

void AnswerDelayRelay::run() {
    std::list<Link> links;
    for (;;) {
        // Rebuilt each pass: slot 0 the wake pipe, slot 1 the listener, then client and server of
        // each link in list order, so link k has slots 2+2k and 3+2k.
        std::vector<pollfd> fds{{wakeRead, POLLIN, 0}, {listener, POLLIN, 0}};
        auto next = Clock::time_point::max();
        for (const Link& link : links) {
            fds.push_back({link.client, POLLIN, 0});
            fds.push_back({link.server, POLLIN, 0});
            for (const auto& h : link.held)
                next = std::min(next, h.due);
        }
        // Example: the earliest held answer due in 2.3 ms gives a 3 ms timeout, rounded up so poll
        // never wakes before it; an overdue one gives 0, nothing held gives -1, no limit.
        int timeout = -1;
        if (next != Clock::time_point::max())
            timeout = static_cast<int>(std::max<long long>(
                0, std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count()));
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            return;
        // Any event on the pipe ends the thread; the list's destruction closes every link's
        // sockets.
        if (fds[0].revents != 0)
            return;
        if (fds[1].revents & POLLIN) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                Link& link = links.emplace_back();
                link.client = client;
                // Each client gets its own server connection; TCP_NODELAY keeps small chunks from
                // being batched, which would shift answers' timing. A failed connect drops the
                // link, closing the client socket.
                link.server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const sockaddr_in address = loopback(serverPort);
                const int on = 1;
                ::setsockopt(link.client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                ::setsockopt(link.server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                if (link.server < 0 ||
                    ::connect(link.server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                    links.pop_back();
            }
        }
        std::size_t i = 2;
        const auto now = Clock::now();
        for (auto it = links.begin(); it != links.end(); i += 2) {
            Link& link = *it;
            try {
                // A link accepted in this pass has no slots yet, so its index lies past fds and it
                // sees no events until the next pass.
                const short clientEvents = i < fds.size() ? fds[i].revents : 0;
                const short serverEvents = i + 1 < fds.size() ? fds[i + 1].revents : 0;
                if (clientEvents != 0) {
                    if (!receive(link.client, link.fromClient))
                        throw std::runtime_error("client gone");
                    for (auto& chunk : takeChunks(link.fromClient)) {
                        // The marker is searched only past the sequence header, and the request id
                        // at offset 20 gets its due time now, when the request passes.
                        if (isType(chunk, "MSG") && chunk.size() > symmetricSequenceAt + 8 &&
                            chunk.find(marker, symmetricSequenceAt + 8) != std::string::npos)
                            link.delayed[readUInt32(chunk, symmetricSequenceAt + 4)] = now + delay();
                        sendAll(link.server, chunk);
                    }
                }
                if (serverEvents != 0) {
                    if (!receive(link.server, link.fromServer))
                        throw std::runtime_error("server gone");
                    for (auto& chunk : takeChunks(link.fromServer)) {
                        const auto found = isType(chunk, "MSG") && chunk.size() >= symmetricSequenceAt + 8
                                               ? link.delayed.find(readUInt32(chunk, symmetricSequenceAt + 4))
                                               : link.delayed.end();
                        if (found == link.delayed.end()) {
                            link.toClient(std::move(chunk));
                            continue;
                        }
                        const Clock::time_point due = found->second;
                        // A continued chunk ('C') keeps the entry, so the rest of the same answer
                        // is held to the same time; a final or aborted chunk removes it.
                        if (chunk[3] != 'C')
                            link.delayed.erase(found);
                        link.held.push_back({due, std::move(chunk)});
                    }
                }
                // Runs on every pass, so held answers also leave on wakeups that were only the
                // timeout.
                link.passDue(Clock::now());
                ++it;
            } catch (const std::exception&) {
                // Any failure on a link (peer gone, malformed chunk, failed send) drops just that
                // link and closes both its sockets.
                it = links.erase(it);
            }
        }
    }
}

}  // namespace vek::qam::testing
