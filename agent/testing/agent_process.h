// Test support: the agent program as a child process on a given bus, its
// standard output and standard error captured apart.

#pragma once

#include <string>
#include <vector>

#include "child_process.h"

class AgentProcess : public harness::ChildProcess {
public:
    // Starts binary ($AGENT_BIN when empty) with args (under
    // $TARGET_EMULATOR when that is set) with DBUS_SYSTEM_BUS_ADDRESS set
    // to bus_address; out and err say what becomes of its output streams.
    AgentProcess(const std::vector<std::string> &args, const std::string &bus_address,
                 const std::string &binary = "", harness::Stream out = harness::Stream::kCapture,
                 harness::Stream err = harness::Stream::kCapture);
    // Starts the agent as options say (see agent_options).
    explicit AgentProcess(const harness::ChildOptions &options);
};

// The options that start binary ($AGENT_BIN when empty) with args on the bus
// at bus_address, both output streams captured; a test may change them.
harness::ChildOptions agent_options(const std::vector<std::string> &args,
                                    const std::string &bus_address, const std::string &binary = "");

// The path of the agent program under test ($AGENT_BIN).
std::string agent_binary();
