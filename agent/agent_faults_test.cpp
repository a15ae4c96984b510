// The agent with each system call it makes after start-up failing once, with
// each error the call can return, in its main flows against the simulated
// daemon: adapter mode through every request, Cancel and Release; the daemon
// leaving; device mode. A run may end as without the fault, or as a clear
// failure (a message on standard error and a non-zero status); a wrong or
// missing answer while the agent runs, a crash, a hang, or request lines lost
// while it says nothing are defects. The matrix goes to $FAULTS_LOG_DIR.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "fault_injection.h"

namespace {

using harness::ChildOptions;
using harness::Verdict;

constexpr char kStartUp[] = "fcntl(0, F_GETFD)";
constexpr int kStepMs = 5000;

// One flow: the agent's words, the requests made of it, and how it is ended.
struct Flow {
    const char *name;
    std::vector<std::string> words;
    const char *announce;
    std::vector<DaemonRequest> steps;
    bool daemon_leaves; // else Release ends it
};

// What one run of a flow came to.
struct FlowRun {
    bool announced = false;
    std::string wrong; // the first request answered wrongly, or unanswered
    int code = -1;     // exit status, -1: still running at the bound
    std::string out, err;
};

FlowRun run_flow(const Flow &flow, const ChildOptions &options, const std::string &bus) {
    FlowRun run;
    BluetoothSim sim(bus);
    if (!sim.wait_for_ownership()) return run.wrong = "the daemon never owned its name", run;
    harness::ChildProcess agent(options);
    // Announced, or ended first: an agent that stops at start-up is not waited for.
    for (int waited = 0; waited < kStepMs && !run.announced && agent.running(); waited += 20)
        run.announced = sim.wait_for_call(flow.announce, 20);
    for (const DaemonRequest &step : flow.steps) {
        if (!run.announced || !agent.running()) break;
        SimReply reply = sim.call_agent(step.member, step.args, kStepMs);
        if ((!reply.ok || reply.values != step.values) && agent.running()) {
            run.wrong =
                std::string(step.member) + ": " + (reply.ok ? "other values" : reply.error_name);
            break;
        }
    }
    if (run.announced && agent.running()) {
        if (flow.daemon_leaves)
            sim.release_name();
        else
            sim.call_agent("Release", nullptr, kStepMs);
    }
    if (agent.wait(kStepMs)) run.code = agent.exit_code();
    run.out = agent.out();
    run.err = agent.err();
    return run;
}

// libdbus ends the agent with status 1 once its bus connection is lost (the
// agent keeps that setting): after a failed send or receive on the bus
// socket, that silent status 1 is the prescribed failure.
bool lost_bus(const FlowRun &run, const harness::SyscallSite &site) {
    return run.code == 1 && (site.call == "sendmsg" || site.call == "recvmsg");
}

Verdict classify(const FlowRun &run, const FlowRun &clean, const harness::SyscallSite &site) {
    if (run.code < 0) return {Verdict::Kind::kDefect, "still running at the bound"};
    if (run.code >= 128)
        return {Verdict::Kind::kDefect, "killed by signal " + std::to_string(run.code - 128)};
    // A request it could not answer is a clear failure only when the agent
    // then ends with a failure status, saying why.
    // A diagnostic whose own write to standard error failed has nowhere
    // else to go; the answers and the status are what count then.
    if (site.line.rfind("write(2,", 0) == 0 && run.wrong.empty() && run.code == clean.code &&
        run.out == clean.out)
        return {Verdict::Kind::kFailure, "a diagnostic lost with standard error itself"};
    if (lost_bus(run, site))
        return {Verdict::Kind::kFailure, "the bus connection lost: " + run.wrong};
    if (!run.wrong.empty() && run.code != 0 && !run.err.empty())
        return {Verdict::Kind::kFailure,
                run.wrong + "; status " + std::to_string(run.code) + ": " + run.err};
    if (!run.wrong.empty())
        return {Verdict::Kind::kDefect, "answered wrongly while running: " + run.wrong +
                                            "; then status " + std::to_string(run.code)};
    if (run.code == clean.code && run.out == clean.out && run.err == clean.err) return {};
    if (run.code != 0 && !run.err.empty())
        return {Verdict::Kind::kFailure, "status " + std::to_string(run.code) + ": " + run.err};
    if (run.err != clean.err && !run.err.empty() && run.out != clean.out)
        return {Verdict::Kind::kFailure, "said: " + run.err};
    return {Verdict::Kind::kDefect, "status " + std::to_string(run.code) + ", out \"" + run.out +
                                        "\", err \"" + run.err + "\""};
}

class AgentFaultsTest : public AgentTest {};

TEST_F(AgentFaultsTest, EveryCallFailingOnceIsSameOrClearFailure) {
    sim_.reset(); // each run has a daemon of its own
    const std::vector<DaemonRequest> &requests = pairing_requests();
    const Flow flows[] = {
        {"adapter", {"0042"}, "RegisterAgent", requests, false},
        {"daemon leaving", {"0042"}, "RegisterAgent", {requests[0]}, true},
        {"device", {"0042", "00:11:22:33:44:55"}, "CreatePairedDevice", {requests[0]}, false},
    };
    harness::FaultMatrix matrix;
    for (const Flow &flow : flows) {
        ChildOptions options = agent_options(flow.words, bus_->address());
        FlowRun clean = run_flow(flow, options, bus_->address());
        ASSERT_TRUE(clean.announced && clean.wrong.empty() && clean.code == 0)
            << flow.name << ": " << clean.wrong << clean.err;
        // The recording run is driven like the others.
        std::string trace = "/tmp/agent-faults-" + std::to_string(getpid()) + ".trace";
        FlowRun traced = run_flow(flow, harness::with_trace(options, trace), bus_->address());
        std::vector<harness::SyscallSite> sites;
        std::string error;
        bool read = harness::read_sites(trace, kStartUp, "", &sites, &error);
        unlink(trace.c_str());
        ASSERT_TRUE(read && traced.code == 0) << flow.name << ": " << error << traced.err;
        printf("%s: %zu calls after start-up\n", flow.name, sites.size());
        fflush(stdout);
        matrix.inject_each(std::string("agent ") + flow.name, sites, true, harness::kFaultWorkers,
                           [&](const harness::SyscallSite &site, int code) {
                               return classify(run_flow(flow,
                                                        harness::with_fault(options, site, code),
                                                        bus_->address()),
                                               clean, site);
                           });
    }
    EXPECT_TRUE(matrix.publish("agent"));
    EXPECT_TRUE(matrix.defects().empty()) << matrix.defects().size() << " defects";
}

} // namespace
