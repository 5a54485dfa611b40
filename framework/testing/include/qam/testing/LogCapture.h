#pragma once
// Test helper: records the log lines of log4cplus loggers while it lives.
//
//   LogCapture logs;                      // captures every logger
//   ... code under test ...
//   EXPECT_TRUE(logs.contains("zoc.qam.yrk.client", "Failed to send"));
#include <mutex>
#include <string>
#include <vector>

#include <log4cplus/appender.h>
#include <log4cplus/loglevel.h>

namespace vek::qam::testing {

struct LogLine {
    std::string logger;
    log4cplus::LogLevel level;
    std::string message;
};

class LogCapture {
public:
    // Attaches to the root logger and lets every level through.
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // Lines of the logger (exact name) whose message contains text.
    std::vector<LogLine> find(const std::string& logger, const std::string& text) const;
    bool contains(const std::string& logger, const std::string& text) const { return !find(logger, text).empty(); }
    void clear();

private:
    struct Store;
    std::shared_ptr<Store> store_;
    log4cplus::SharedAppenderPtr appender_;
    log4cplus::LogLevel previousRootLevel_;
};

}  // namespace vek::qam::testing
