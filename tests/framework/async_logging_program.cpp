// An application that configures log4cplus with an asynchronous appender
// (AsyncAppend=true), makes a qam core and logs a line; then it forks a child
// that ends with exit(4), and reports the child's status ("child status N",
// or "child hung" after 20 s). It logs a last line just before it ends
// normally, which writes what the asynchronous appender still holds.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>

#include <log4cplus/configurator.h>
#include <log4cplus/helpers/property.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "qam/Qam.h"

int main() {
    std::istringstream configuration(
        "log4cplus.rootLogger=INFO, A\n"
        "log4cplus.appender.A=log4cplus::ConsoleAppender\n"
        "log4cplus.appender.A.logToStdErr=true\n"
        "log4cplus.appender.A.AsyncAppend=true\n"
        "log4cplus.appender.A.layout=log4cplus::PatternLayout\n"
        "log4cplus.appender.A.layout.ConversionPattern=%m%n\n");
    log4cplus::PropertyConfigurator(log4cplus::helpers::Properties(configuration)).configure();
    auto qam = std::make_shared<vek::qam::Qam>("asynchronous");
    LOG4CPLUS_WARN(log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("zoc.qam.test")), "asynchronous line");

    const pid_t child = fork();
    if (child == 0)
        std::exit(4);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            std::printf("child hung\n");
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("child status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));
    LOG4CPLUS_WARN(log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("zoc.qam.test")), "last line");
    return 0;
}
