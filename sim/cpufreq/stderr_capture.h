// Captures what a process writes to standard error (where the host log
// library writes), so that tests and the demo can show each log line.
#ifndef SIM_STDERR_CAPTURE_H
#define SIM_STDERR_CAPTURE_H

#include <string>
#include <vector>

class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    // The lines written since the last call, without their line ends.
    std::vector<std::string> take_lines();

private:
    int saved_fd_ = -1;
    int capture_fd_ = -1;
};

#endif // SIM_STDERR_CAPTURE_H
