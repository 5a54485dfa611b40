#include "DefaultLogging.h"

#include <memory>
#include <mutex>

#include <log4cplus/consoleappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

// Exported by log4cplus but not declared by its headers.
namespace log4cplus {
LOG4CPLUS_EXPORT void waitUntilEmptyThreadPoolQueue();
}

namespace vek::qam::detail {

namespace {

// log4cplus's own end deletes its per-thread storage before the shutdown that
// waits for its thread pool: an asynchronous appender's event still queued as
// the program ends crashes the worker that takes it then. So its own wait runs
// first, here: this library is loaded after log4cplus, and so ends before it.
// A forked child, which has the queue but not the workers, ends earlier still.
struct QueuedEventsWrittenBeforeLog4cplusEnds {
    ~QueuedEventsWrittenBeforeLog4cplusEnds() { log4cplus::waitUntilEmptyThreadPoolQueue(); }
} queuedEventsWrittenBeforeLog4cplusEnds;

bool loggingConfigured() {
    if (!log4cplus::Logger::getRoot().getAllAppenders().empty())
        return true;
    for (auto& logger : log4cplus::Logger::getCurrentLoggers())
        if (!logger.getAllAppenders().empty())
            return true;
    return false;
}

}  // namespace

void installDefaultLogging() {
    static std::once_flag once;
    std::call_once(once, [] {
        log4cplus::initialize();
        if (loggingConfigured())
            return;
        log4cplus::SharedAppenderPtr console(new log4cplus::ConsoleAppender(/*logToStdErr=*/true,
                                                                            /*immediateFlush=*/true));
        console->setName(LOG4CPLUS_TEXT("qam-default-console"));
        console->setThreshold(log4cplus::WARN_LOG_LEVEL);
        console->setLayout(std::make_unique<log4cplus::PatternLayout>(
            LOG4CPLUS_TEXT("%D{%Y-%m-%d %H:%M:%S.%q} %-5p %c - %m%n")));
        log4cplus::Logger::getRoot().addAppender(console);
    });
}

}  // namespace vek::qam::detail
