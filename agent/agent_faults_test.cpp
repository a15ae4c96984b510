// The agent with each system call it makes after start-up failing once, with
// each error the call can return, in its main flows against the simulated
// daemon: adapter mode through every request, Cancel and Release; the daemon
// leaving; device mode. A run may end as without the fault, or as a clear
// failure (a message on standard error and a non-zero status); a wrong or
// missing answer while the agent runs, a crash, a hang, or request lines lost
// while it says nothing are defects. The matrix goes to $FAULTS_LOG_DIR.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_fixture.h"
#include "fault_injection.h"

namespace {

using harness::ChildOptions;
using harness::FaultRun;
using harness::SyscallSite;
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

// One run of a flow against a daemon of its own: ready once the agent
// announced itself; wrong names the first request answered wrongly, or
// unanswered, while the agent ran.
FaultRun run_flow(const Flow &flow, const ChildOptions &options, const std::string &bus) {
    FaultRun run;
    run.ready = false;
    BluetoothSim sim(bus);
    if (!sim.wait_for_ownership()) return run.wrong = "the daemon never owned its name", run;
    harness::ChildProcess agent(options);
    // Announced, or ended first: an agent that stops at start-up is not waited for.
    for (int waited = 0; waited < kStepMs && !run.ready && agent.running(); waited += 20)
        run.ready = sim.wait_for_call(flow.announce, 20);
    for (const DaemonRequest &step : flow.steps) {
        if (!run.ready || !agent.running()) break;
        SimReply reply = sim.call_agent(step.member, step.args, kStepMs);
        if ((!reply.ok || reply.values != step.values) && agent.running()) {
            run.wrong =
                std::string(step.member) + ": " + (reply.ok ? "other values" : reply.error_name);
            break;
        }
    }
    if (run.ready && agent.running()) {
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

// The clear failures, beyond the same result. Each rule stands on its own: a
// run is a failure when any of them holds, and a defect otherwise (a wrong or
// missing answer while the agent runs, or output or status changed without a
// word). The rules see runs that ended by themselves, not by a signal, and
// not as the run without a fault did, which ended with status 0.
struct FailureRule {
    const char *name;
    bool (*holds)(const FaultRun &run, const FaultRun &clean, const SyscallSite &site);
};

const FailureRule kFailureRules[] = {
    // libdbus ends the agent with status 1 once its bus connection is lost
    // (the agent keeps that setting): after a failed send or receive on the
    // bus socket, that silent status 1 is the prescribed failure, whatever
    // request it left unanswered.
    {"the bus connection lost",
     [](const FaultRun &run, const FaultRun &, const SyscallSite &site) {
         return run.code == 1 && (site.call == "sendmsg" || site.call == "recvmsg");
     }},
    // A failure status with a message on standard error. A request the agent
    // could not answer is a clear failure only so: when it then ends with a
    // failure status, saying why.
    {"a failure status, saying why",
     [](const FaultRun &run, const FaultRun &, const SyscallSite &) {
         return run.code != 0 && !run.err.empty();
     }},
    // A diagnostic whose own write to standard error failed has nowhere else
    // to go; the answers, the output and the status are what count then.
    {"a diagnostic lost with standard error itself",
     [](const FaultRun &run, const FaultRun &clean, const SyscallSite &site) {
         return site.line.rfind("write(2,", 0) == 0 && run.wrong.empty() &&
                run.code == clean.code && run.out == clean.out;
     }},
    // Every request answered, status 0, and a message of its own on standard
    // error for output that differs: it went on and said what it could not
    // do.
    {"going on, saying what it could not do",
     [](const FaultRun &run, const FaultRun &clean, const SyscallSite &) {
         return run.wrong.empty() && run.code == 0 && !run.err.empty() && run.err != clean.err &&
                run.out != clean.out;
     }},
};

Verdict judge(const FaultRun &run, const FaultRun &clean, const SyscallSite &site) {
    std::string said =
        "status " + std::to_string(run.code) + ", out \"" + run.out + "\", err \"" + run.err + "\"";
    if (!run.wrong.empty()) said = run.wrong + "; " + said;
    for (const FailureRule &rule : kFailureRules)
        if (rule.holds(run, clean, site))
            return {Verdict::Kind::kFailure, std::string(rule.name) + ": " + said};
    if (!run.wrong.empty())
        return {Verdict::Kind::kDefect, "answered wrongly while running: " + said};
    return {Verdict::Kind::kDefect, said};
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
    const std::string bus = bus_->address();
    std::vector<harness::FaultFlow> stage;
    for (const Flow &flow : flows) {
        harness::FaultFlow faulty;
        faulty.program = std::string("agent ") + flow.name;
        faulty.options = agent_options(flow.words, bus);
        faulty.begin = kStartUp;
        faulty.nonblocking = true;
        faulty.run = [&flow, &bus](const ChildOptions &options, const SyscallSite *) {
            return run_flow(flow, options, bus);
        };
        stage.push_back(faulty);
    }
    std::string error;
    EXPECT_TRUE(harness::run_fault_stage("agent", stage, judge, &error)) << error;
}

} // namespace
