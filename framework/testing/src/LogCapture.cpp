/*
 * Records every event that reaches the root log4cplus logger while an instance lives. The
 * constructor adds an appender whose sink appends logger name, level and message to a
 * mutex-guarded store; lines, find and clear read or empty that store under the same mutex.
 * Instances must nest, since each destructor restores the root level saved by its constructor.
 */
#include "qam/testing/LogCapture.h"

#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

namespace vek::qam::testing {

struct LogCapture::Store {
    mutable std::mutex mutex;
    std::vector<LogLine> lines;
};

namespace {

class CaptureAppender : public log4cplus::Appender {
public:
    explicit CaptureAppender(std::shared_ptr<void> store) : store_(std::move(store)) {}
    ~CaptureAppender() override { destructorImpl(); }
    void close() override {}

    std::function<void(const log4cplus::spi::InternalLoggingEvent&)> sink;

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override { sink(event); }

private:
    std::shared_ptr<void> store_;
};

}  // namespace

LogCapture::LogCapture() : store_(std::make_shared<Store>()) {
    static log4cplus::Initializer initializer;
    auto* appender = new CaptureAppender(store_);
    std::weak_ptr<Store> weak = store_;
    appender->sink = [weak](const log4cplus::spi::InternalLoggingEvent& event) {
        if (auto store = weak.lock()) {
            std::lock_guard lock(store->mutex);
            store->lines.push_back({event.getLoggerName(), event.getLogLevel(), event.getMessage()});
        }
    };
    appender_ = log4cplus::SharedAppenderPtr(appender);
    auto root = log4cplus::Logger::getRoot();
    previousRootLevel_ = root.getLogLevel();
    // TRACE lets every level through the root; the destructor puts the saved level back.
    root.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    root.addAppender(appender_);
}

LogCapture::~LogCapture() {
    auto root = log4cplus::Logger::getRoot();
    root.removeAppender(appender_);
    root.setLogLevel(previousRootLevel_);
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard lock(store_->mutex);
    return store_->lines;
}

std::vector<LogLine> LogCapture::find(const std::string& logger, const std::string& text) const {
    std::vector<LogLine> out;
    // Matches on a copy from lines(), so the mutex is not held meanwhile; an empty text matches
    // every line of that logger.
    for (auto& line : lines())
        if (line.logger == logger && line.message.find(text) != std::string::npos)
            out.push_back(line);
    return out;
}

void LogCapture::clear() {
    std::lock_guard lock(store_->mutex);
    store_->lines.clear();
}

}  // namespace vek::qam::testing
