#pragma once
// A program beside the test binary, run in a child process on a DDS domain
// and topic with its stdin and stdout (and, when asked, its stderr) on pipes:
// the peers of the tests that need Fast DDS's receive thread or a whole
// program's end. Should the test die, the peers that watch their stdin end.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace tamric_dds_peer {

inline std::string besideSelf(const std::string& program) {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.rfind('/') + 1) + program;
}

struct Peer {
    // args follow the domain and the topic on the peer's command line.
    Peer(const std::string& program, int domain, const std::string& topic, bool withStderr = false,
         const std::vector<std::string>& args = {}) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0)
            throw std::runtime_error("pipe");
        const std::string path = besideSelf(program), domainText = std::to_string(domain);
        std::vector<char*> argv{const_cast<char*>(path.c_str()), const_cast<char*>(domainText.c_str()),
                                const_cast<char*>(topic.c_str())};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            if (withStderr)
                ::dup2(out[1], STDERR_FILENO);
            ::close(in[1]);
            ::close(out[0]);
            ::execv(path.c_str(), argv.data());
            std::_Exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        toPeer = in[1];
        fromPeer = ::fdopen(out[0], "r");
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // The peer's next line.
    std::string line() {
        char text[256] = {};
        return std::fgets(text, sizeof text, fromPeer) ? std::string(text) : std::string();
    }
    void say(const std::string& text) {
        if (::write(toPeer, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("write to peer");
    }
    // Reads lines until one is wanted (true) or the output ends; every line
    // read is kept in transcript.
    bool awaitLine(const std::string& wanted) {
        for (std::string next = line(); !next.empty(); next = line()) {
            transcript += next;
            if (next == wanted)
                return true;
        }
        return false;
    }
    // All the peer wrote, once it has closed its output.
    std::string rest() {
        awaitLine(std::string());
        return transcript;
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
    std::string transcript;
};

}  // namespace tamric_dds_peer
