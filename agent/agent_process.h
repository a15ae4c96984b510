// Test support: the agent program as a child process, its standard output
// and standard error captured apart, on a given bus.

#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class AgentProcess {
public:
    // Standard streams the agent may be started without.
    enum Closed { kNoneClosed = 0, kStdoutClosed = 1, kStderrClosed = 2 };

    // Starts binary ($AGENT_BIN when empty) with args (under
    // $TARGET_EMULATOR when that is set) with DBUS_SYSTEM_BUS_ADDRESS set
    // to bus_address, and the streams named in `closed` closed.
    AgentProcess(const std::vector<std::string> &args, const std::string &bus_address,
                 const std::string &binary = "", int closed = kNoneClosed);
    // Kills the agent if it still runs.
    ~AgentProcess();
    AgentProcess(const AgentProcess &) = delete;
    AgentProcess &operator=(const AgentProcess &) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) const;
    // Waits for the end; false (and the agent killed) on timeout.
    bool wait(int timeout_ms = 10000);
    // "exit N" or "signal N", once ended.
    std::string status() const;
    std::string out() const;
    std::string err() const;
    // Waits until standard output holds text.
    bool wait_for_output(const std::string &text, int timeout_ms);
    // The agent's resident memory in kB, from /proc ("VmRSS" or "VmHWM").
    long memory_kb(const char *field = "VmRSS") const;

private:
    pid_t pid_ = -1;
    int wait_status_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
};

// The path of the agent program under test ($AGENT_BIN).
std::string agent_binary();
