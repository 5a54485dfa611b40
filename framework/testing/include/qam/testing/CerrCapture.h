#pragma once
// Test helper: collects what is written to std::cerr while it lives, where
// the queue engine reports (and a console appender of log4cplus may write).
#include <iostream>
#include <sstream>
#include <string>

namespace vek::qam::testing {

class CerrCapture {
public:
    CerrCapture() : previous(std::cerr.rdbuf(buffer.rdbuf())) {}
    ~CerrCapture() { std::cerr.rdbuf(previous); }
    CerrCapture(const CerrCapture&) = delete;
    CerrCapture& operator=(const CerrCapture&) = delete;

    std::string text() const { return buffer.str(); }

private:
    std::ostringstream buffer;
    std::streambuf* previous;
};

}  // namespace vek::qam::testing
