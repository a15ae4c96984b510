// Runs the agent under test as a child with its output in temporary files,
// so tests can compare every byte it wrote on each stream.

#include "agent_process.h"

#include "host_env.h"

namespace {

harness::ChildOptions with_streams(harness::ChildOptions options, harness::Stream out,
                                   harness::Stream err) {
    options.out = out;
    options.err = err;
    return options;
}

} // namespace

std::string agent_binary() {
    return harness::env_or("AGENT_BIN", "agent");
}

harness::ChildOptions agent_options(const std::vector<std::string> &args,
                                    const std::string &bus_address, const std::string &binary) {
    harness::ChildOptions options;
    options.argv.push_back(binary.empty() ? agent_binary() : binary);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.set_env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus_address);
    return options;
}

AgentProcess::AgentProcess(const std::vector<std::string> &args, const std::string &bus_address,
                           const std::string &binary, harness::Stream out, harness::Stream err)
    : ChildProcess(with_streams(agent_options(args, bus_address, binary), out, err)) {}

AgentProcess::AgentProcess(const harness::ChildOptions &options) : ChildProcess(options) {}
