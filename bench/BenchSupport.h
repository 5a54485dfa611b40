#pragma once
// What every benchmark prints next to its figures: the machine's load while it
// ran, and the CPU time a process spends, to show idle cost.
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

namespace bench {

// The 1, 5 and 15 minute load averages, as /proc/loadavg has them.
inline std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Seconds the threads of process pid (0: this one) have run on a CPU, to the
// nanosecond: the sum of the threads' scheduler statistics.
inline double cpuSeconds(pid_t pid = 0) {
    const std::string tasks = "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir)
        return -1;
    unsigned long long total = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
        unsigned long long ns = 0;
        if (in >> ns)
            total += ns;
    }
    ::closedir(dir);
    return static_cast<double>(total) / 1e9;
}

// Per thread of process pid (0: this one): its name and the nanoseconds it
// has run, by thread id.
using ThreadTimes = std::map<std::string, std::pair<std::string, unsigned long long>>;
inline ThreadTimes threadTimes(pid_t pid = 0) {
    const std::string tasks = "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/task";
    ThreadTimes times;
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir)
        return times;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
        std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
        unsigned long long ns = 0;
        std::string name;
        if (stat >> ns && std::getline(comm, name))
            times[entry->d_name] = {name, ns};
    }
    ::closedir(dir);
    return times;
}

// Seconds run between two snapshots, summed by thread name.
inline std::map<std::string, double> threadSeconds(const ThreadTimes& before, const ThreadTimes& after) {
    std::map<std::string, double> seconds;
    for (const auto& [tid, entry] : after) {
        auto it = before.find(tid);
        const unsigned long long start = it == before.end() ? 0 : it->second.second;
        seconds[entry.first] += static_cast<double>(entry.second - start) / 1e9;
    }
    return seconds;
}

// What keeps the threads of process pid (0: this one) from running at once,
// per thread id: its name, the nanoseconds it waited on a run queue for a
// CPU, and its voluntary (it slept) and involuntary (it was preempted or
// yielded) context switches.
struct ThreadWaits {
    std::string name;
    unsigned long long queuedNs = 0, voluntary = 0, involuntary = 0;
};
inline std::map<std::string, ThreadWaits> threadWaits(pid_t pid = 0) {
    const std::string tasks = "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/task";
    std::map<std::string, ThreadWaits> waits;
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir)
        return waits;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = tasks + "/" + entry->d_name;
        ThreadWaits w;
        std::ifstream comm(task + "/comm");
        std::ifstream stat(task + "/schedstat");
        unsigned long long ranNs = 0;
        if (!std::getline(comm, w.name) || !(stat >> ranNs >> w.queuedNs))
            continue;
        std::ifstream status(task + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                w.voluntary = std::stoull(line.substr(24));
            else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                w.involuntary = std::stoull(line.substr(27));
        }
        waits[entry->d_name] = w;
    }
    ::closedir(dir);
    return waits;
}

// The growth between two snapshots, summed by thread name.
inline std::map<std::string, ThreadWaits> threadWaitGrowth(const std::map<std::string, ThreadWaits>& before,
                                                          const std::map<std::string, ThreadWaits>& after) {
    std::map<std::string, ThreadWaits> growth;
    for (const auto& [tid, w] : after) {
        auto it = before.find(tid);
        const ThreadWaits start = it == before.end() ? ThreadWaits{} : it->second;
        ThreadWaits& g = growth[w.name];
        g.name = w.name;
        g.queuedNs += w.queuedNs - start.queuedNs;
        g.voluntary += w.voluntary - start.voluntary;
        g.involuntary += w.involuntary - start.involuntary;
    }
    return growth;
}

}  // namespace bench
