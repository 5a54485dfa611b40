#include "qam/util/Dispatcher.h"

#include <exception>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "qam/util/ProcessEnd.h"

namespace vek::qam::util {

namespace {

// Made when a callback first fails, under the ProcessEnd::Busy the end waits
// for, never as the thread starts: a thread first scheduled once the end has
// begun would meet log4cplus being torn down. Never destroyed: this thread
// may end while the process's statics go.
const log4cplus::Logger& logger() {
    static const auto* const instance = new log4cplus::Logger(log4cplus::Logger::getInstance("zoc.qam.opcua.client"));
    return *instance;
}

}  // namespace

Dispatcher::Dispatcher() : thread([this] { run(); }) {}

Dispatcher::~Dispatcher() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    parking.stopAndJoin(thread);
}

void Dispatcher::post(std::shared_ptr<NotificationEntryBase> entry, std::function<void()> call) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        tasks.push_back(Task{std::move(entry), std::move(call)});
    }
    wake.notify_one();
}

void Dispatcher::waitIdle(const NotificationEntryBase* entry) {
    if (onDispatchThread())
        return;
    std::unique_lock<std::mutex> lock(mutex);
    idle.wait(lock, [&] { return running != entry; });
}

bool Dispatcher::waitIdle(const NotificationEntryBase* entry, std::chrono::steady_clock::time_point deadline) {
    if (onDispatchThread())
        return true;
    std::unique_lock<std::mutex> lock(mutex);
    return idle.wait_until(lock, deadline, [&] { return running != entry; });
}

void Dispatcher::run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [&] { return stopping || !tasks.empty(); });
        if (tasks.empty())
            return;
        Task task = std::move(tasks.front());
        tasks.pop_front();
        // The flag is read under the mutex a dropped handle takes to wait, so
        // either the handle sees this call running or the call sees the flag.
        if (task.entry && task.entry->removed)
            continue;
        const ProcessEnd::Busy busy;
        if (!busy) {
            lock.unlock();
            parking.parkUnlessStopped();  // the process ends: no callback any more
            return;
        }
        running = task.entry.get();
        lock.unlock();
        try {
            task.call();
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger(), "exception in OPC UA notification callback: " << e.what());
        } catch (...) {
            if (!std::current_exception())
                throw;  // a forced unwind (the thread is being ended) must go on
            LOG4CPLUS_ERROR(logger(), "unknown exception in OPC UA notification callback");
        }
        task = Task{};
        lock.lock();
        running = nullptr;
        idle.notify_all();
    }
}

}  // namespace vek::qam::util
