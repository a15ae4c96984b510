// Test support: a private bus per test suite, a simulated Bluetooth daemon
// per test, and the agent under test started against them.

#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent_process.h"
#include "bluetooth_sim.h"
#include "private_bus.h"

class AgentTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Starts the agent with args (and its output streams as out and err say)
    // and waits until the daemon has received announce and the agent answers
    // from its main loop.
    ::testing::AssertionResult start_agent(const std::vector<std::string> &args,
                                           const std::string &announce = "RegisterAgent",
                                           harness::Stream out = harness::Stream::kCapture,
                                           harness::Stream err = harness::Stream::kCapture);
    // The same with the agent's child options given whole (agent_options).
    ::testing::AssertionResult start_agent_with(const harness::ChildOptions &options,
                                                const std::string &announce = "RegisterAgent");
    // The daemon's calls as "Member(arg, arg)", in order.
    std::vector<std::string> daemon_calls();
    // The default agent path of the running agent.
    std::string default_path() const;
    // `calls` as daemon_calls() gives them, "$PATH" in each standing for
    // default_path().
    std::vector<std::string> expected_calls(const std::vector<std::string> &calls) const;

    static PrivateBus *bus_;
    std::unique_ptr<BluetoothSim> sim_;
    std::unique_ptr<AgentProcess> agent_;
};

// A call the daemon makes of a running agent, and the values of its reply.
struct DaemonRequest {
    const char *member;
    SimArgs args;
    std::vector<std::string> values;
};
// RequestPinCode, RequestPasskey, RequestConfirmation, Authorize and Cancel
// for device /dev/a, as an agent with passkey "0042" answers them.
const std::vector<DaemonRequest> &pairing_requests();

// The bus of the calling thread, for the fault stages' runs: each thread has
// one of its own, as every run's daemon asks for the same name, and a run
// that holds it long (an agent stalled in libdbus, which the bound lets run)
// would keep the other threads' daemons queued behind it. `shared` when one
// could not start.
std::string thread_bus(const std::string &shared);
// `options` (agent_options()) with the agent on `bus`.
harness::ChildOptions on_bus(harness::ChildOptions options, const std::string &bus);

// Appends an object path, or a string, to a call.
SimArgs path_arg(const std::string &path);
SimArgs path_and_number(const std::string &path, uint32_t number);
SimArgs path_and_string(const std::string &path, const std::string &text);
