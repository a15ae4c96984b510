// Test support: captures what a process writes to standard error (where the
// host log library writes), so that tests and the demo can see each log line.

#pragma once

#include <string>
#include <vector>

namespace harness {

class LogCapture {
public:
    // Sends standard error into an in-memory file until destroyed.
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // The lines written since the last call, without their line ends.
    std::vector<std::string> take_lines();

private:
    int saved_fd_ = -1;
    int capture_fd_ = -1;
};

} // namespace harness
