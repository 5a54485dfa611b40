#include "DefaultLogging.h"

#include <memory>
#include <mutex>

#include <log4cplus/consoleappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

namespace vek::qam::detail {

namespace {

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
