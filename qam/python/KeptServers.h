#pragma once
// The servers Python registered services with, closed when the interpreter
// ends. A server goes on serving when the script ends, since the core keeps
// it whether or not the script kept the object it was given; its threads
// would then call the Python services while the interpreter ends and take
// requests while the process's static objects are destroyed. So the object
// each registration went through is kept until the end and closed there,
// after the calls under way have finished.
//
// A server lets its services go when it is closed (by the script, or by C++
// code that shares it), so the registration's service holds a ServedThrough:
// the last service of a kept object to go takes the object out again, and a
// closed server is not kept until the end. Objects are told apart by address:
// a middleware hands out a new one for every request of the same server.
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "qam/QamException.h"
#include "qam/rr/ClosableServer.h"
#include "qam/rr/Server.h"

namespace vek::qam::bindings {

struct KeptServers {
    struct Kept {
        std::shared_ptr<rr::Server> server;
        int services = 0;
    };
    std::mutex mutex;
    std::map<const rr::Server*, Kept> servers;
    bool closed = false;  // the end has closed them: nothing is kept any more
};

// Keeps server while the service holding it lives. Refused once the kept
// servers were closed: a service registered later would serve on.
class ServedThrough {
public:
    ServedThrough(KeptServers& kept, std::shared_ptr<rr::Server> server) : kept(&kept), key(server.get()) {
        const std::lock_guard lock(kept.mutex);
        if (kept.closed)
            throw IllegalStateException("No service is registered while the interpreter ends");
        KeptServers::Kept& entry = kept.servers[key];
        if (!entry.server)
            entry.server = std::move(server);
        ++entry.services;
    }
    ServedThrough(ServedThrough&& other) noexcept
        : kept(std::exchange(other.kept, nullptr)), key(other.key) {}
    ServedThrough(const ServedThrough&) = delete;
    ServedThrough& operator=(const ServedThrough&) = delete;
    ServedThrough& operator=(ServedThrough&&) = delete;

    // Letting the object go may delete the server, which joins its thread:
    // that is done after the lock, which the services of that thread take.
    ~ServedThrough() {
        if (!kept)
            return;
        std::shared_ptr<rr::Server> released;
        {
            const std::lock_guard lock(kept->mutex);
            const auto entry = kept->servers.find(key);
            if (entry == kept->servers.end())
                return;  // closed at the end
            if (--entry->second.services == 0) {
                released = std::move(entry->second.server);
                kept->servers.erase(entry);
            }
        }
    }

private:
    KeptServers* kept;
    const rr::Server* key;
};

// Closes every kept server, once; closing joins the servers' threads, so the
// caller does not hold the interpreter lock. A server the core offers no
// close for goes on serving.
inline void closeKeptServers(KeptServers& kept) {
    decltype(KeptServers::servers) servers;
    {
        const std::lock_guard lock(kept.mutex);
        kept.closed = true;
        servers.swap(kept.servers);
    }
    for (const auto& [address, entry] : servers) {
        try {
            if (auto* closable = dynamic_cast<rr::ClosableServer*>(entry.server.get()))
                closable->close();
        } catch (const std::exception& e) {
            std::cerr << "Closing a server at the interpreter's end failed: " << e.what() << std::endl;
        }
    }
}

}  // namespace vek::qam::bindings
