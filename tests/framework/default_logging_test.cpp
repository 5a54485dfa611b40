// The qam core's console default for applications that configure no logging.
// Each case runs in a child process of its own, with stderr going to a file:
// the default is installed once per process, and what it writes is the stderr
// that the application's user sees.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "qam/Qam.h"

namespace {

// What the child wrote to stderr while it ran the scenario.
std::string stderrOf(const std::function<void()>& scenario) {
    char path[] = "/tmp/qam-default-logging-XXXXXX";
    const int file = mkstemp(path);
    EXPECT_GE(file, 0);
    const pid_t child = fork();
    if (child == 0) {
        dup2(file, STDERR_FILENO);
        scenario();
        std::fflush(stderr);
        _exit(0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(file);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);
    return text.str();
}

void logOneOfEachLevel() {
    auto logger = log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("zoc.qam.test"));
    LOG4CPLUS_DEBUG(logger, "debug line");
    LOG4CPLUS_INFO(logger, "info line");
    LOG4CPLUS_WARN(logger, "warn line");
    LOG4CPLUS_ERROR(logger, "error line");
}

TEST(DefaultLogging, WithoutConfigurationWarningsAndErrorsGoToStderrOnce) {
    const std::string text = stderrOf([] {
        auto first = std::make_shared<vek::qam::Qam>("first");
        auto second = std::make_shared<vek::qam::Qam>("second");
        logOneOfEachLevel();
    });
    EXPECT_EQ(text.find("No appenders could be found"), std::string::npos) << text;
    EXPECT_EQ(text.find("debug line"), std::string::npos) << text;
    EXPECT_EQ(text.find("info line"), std::string::npos) << text;
    const std::string warnLine = "WARN  zoc.qam.test - warn line\n";
    const auto warn = text.find(warnLine);
    ASSERT_NE(warn, std::string::npos) << text;
    EXPECT_EQ(text.find("warn line", warn + warnLine.size()), std::string::npos) << "written twice: " << text;
    EXPECT_NE(text.find("ERROR zoc.qam.test - error line\n"), std::string::npos) << text;
}

TEST(DefaultLogging, AnApplicationsOwnConfigurationWins) {
    const std::string text = stderrOf([] {
        log4cplus::SharedAppenderPtr own(new log4cplus::ConsoleAppender(true, true));
        own->setLayout(std::make_unique<log4cplus::PatternLayout>(LOG4CPLUS_TEXT("own %p %m%n")));
        log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("zoc")).addAppender(own);
        auto qam = std::make_shared<vek::qam::Qam>("configured");
        logOneOfEachLevel();
    });
    EXPECT_EQ(text, "own DEBUG debug line\nown INFO info line\nown WARN warn line\nown ERROR error line\n");
}

// An application's asynchronous appender writes its lines, the last one
// still pending as the program ends too, and a child it forks, which has
// log4cplus's thread pool but not its threads, still ends with its own status.
TEST(DefaultLogging, AnAsynchronousAppenderWritesAndAForkedChildStillEnds) {
    char errors[] = "/tmp/qam-async-logging-XXXXXX";
    const int file = mkstemp(errors);
    ASSERT_GE(file, 0);
    close(file);
    FILE* program = popen((std::string(ASYNC_LOGGING_PROGRAM) + " 2>" + errors).c_str(), "r");
    ASSERT_NE(program, nullptr);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, program))
        output += buffer;
    const int status = pclose(program);
    std::ifstream in(errors);
    std::stringstream logged;
    logged << in.rdbuf();
    unlink(errors);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << output;
    EXPECT_EQ(logged.str(), "asynchronous line\nlast line\n");
    EXPECT_EQ(output, "child status 4\n");
}

// A forked child ends at exit() without tearing down what it inherited, and
// still writes what it left in its C++ streams (unsynchronised from C's).
TEST(DefaultLogging, AForkedChildsBufferedStandardOutputIsWrittenAtItsEnd) {
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        dup2(channel[1], STDOUT_FILENO);
        std::ios::sync_with_stdio(false);
        std::cout << "child line\n";
        std::exit(3);
    }
    close(channel[1]);
    std::string written;
    char buffer[256];
    for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) > 0;)
        written.append(buffer, static_cast<std::size_t>(n));
    close(channel[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    EXPECT_EQ(written, "child line\n");
}

}  // namespace
