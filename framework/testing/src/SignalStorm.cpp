/*
 * Sends SIGUSR2 without pause to chosen threads of this process, so that their blocking system
 * calls keep failing with EINTR. A handler installed once per process ignores the signal. The
 * constructor starts a thread that loops tgkill over the targets, counting successful sends, until
 * the destructor sets stop_ and joins it. currentThread and threadsNamed supply the kernel thread
 * ids the targets need.
 */
#include "qam/testing/SignalStorm.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <stdexcept>

namespace vek::qam::testing {

namespace {

constexpr int kSignal = SIGUSR2;

void ignoreSignal(int) {}

void installHandler() {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_handler = ignoreSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: interrupted calls end with EINTR
        if (::sigaction(kSignal, &action, nullptr) != 0)
            throw std::runtime_error("sigaction failed");
        return true;
    }();
    (void)installed;
}

}  // namespace

SignalStorm::SignalStorm(std::vector<pid_t> targets) : targets_(std::move(targets)) {
    installHandler();
    thread_ = std::thread([this] {
        const pid_t process = ::getpid();
        while (!stop_.load(std::memory_order_relaxed)) {
            for (pid_t target : targets_)
                if (::syscall(SYS_tgkill, process, target, kSignal) == 0)
                    sent_.fetch_add(1, std::memory_order_relaxed);
        }
    });
}

SignalStorm::~SignalStorm() {
    stop_ = true;
    thread_.join();
}

pid_t SignalStorm::currentThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::vector<pid_t> SignalStorm::threadsNamed(const std::string& name, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<pid_t> found;
    for (;;) {
        if (DIR* tasks = ::opendir("/proc/self/task")) {
            while (const dirent* entry = ::readdir(tasks)) {
                if (entry->d_name[0] == '.')
                    continue;
                std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
                std::string threadName;
                if (std::getline(comm, threadName) && threadName == name)
                    found.push_back(static_cast<pid_t>(std::stol(entry->d_name)));
            }
            ::closedir(tasks);
        }
        // Rescans every 10 ms until at least one thread has the name or the deadline passes, so a
        // zero wait scans once. Names come from each thread's comm, which Linux truncates to 15
        // characters.
        if (!found.empty() || std::chrono::steady_clock::now() >= deadline)
            return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace vek::qam::testing
