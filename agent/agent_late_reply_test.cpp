// The agent with each call it makes to the daemon answered late or never: a
// slice and a bit late, most of the bound late, or never; never also with a
// request or a NameOwnerChanged sent ahead of it, and with SIGTERM as the
// call comes, once or every 100 ms. A run ends as without the fault, or as
// the agent's lifecycle prescribes (the call's no-reply text and status; a
// stop signal before the main loop ends it by the signal); it ends within
// the call's bound from the send and a slice; it sleeps while it waits (at
// most a twentieth of its time on the processor); a request sent ahead is
// answered once, after the call's reply, or left at the end. The matrix goes
// to $FAULTS_LOG_DIR as faults-agent-late.txt.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "agent_fixture.h"
#include "bus_wait.h"
#include "host_env.h"
#include "matrix.h"
#include "stage.h"

namespace {

using harness::ChildOptions;
using harness::ChildProcess;
using harness::Fault;
using harness::FaultRun;
using harness::Verdict;

// How often the test looks at the agent and the daemon.
constexpr int kPollMs = VANTOR_BOUND_FAULT_AGENT_POLL_MS;
// A reply a slice and a bit late, and one late by most of the bound.
constexpr int kSoonMs = kSliceMs + kSliceMs / 2;
constexpr int kLateMs = kReplyTimeoutMs * 4 / 5;
// The share of a run's time it may spend on the processor, and what its
// start-up may take besides.
constexpr long kMostCpuShare = 20;
constexpr long kStartUpCpuMs = 200;
// A run at least this long waited for something: its processor share is
// the one noted.
constexpr long kWaitedMs = 2 * kSliceMs;
// libdbus's text for a call that got no reply in time.
constexpr char kNoReply[] = "Did not receive a reply.";

// How late the daemon answers one call, and what comes with it.
struct Lateness {
    const char *name;
    int delay_ms; // -1: never
    SimAhead ahead;
    int signal_every_ms; // -1: no signal; 0: SIGTERM once, as the call comes
    // A request sent this long after the call came; -1: none.
    int request_at_ms = -1;
};

const Lateness kLatenesses[] = {
    {"late by a slice and a bit", kSoonMs, SimAhead::kNothing, -1},
    {"late by a slice and a bit, a request ahead", kSoonMs, SimAhead::kRequest, -1},
    {"late by most of the bound", kLateMs, SimAhead::kNothing, -1},
    {"never", -1, SimAhead::kNothing, -1},
    {"never, a request ahead", -1, SimAhead::kRequest, -1},
    // A wait that starts afresh on what comes in ends half a bound late.
    {"never, a request halfway", -1, SimAhead::kNothing, -1, kReplyTimeoutMs / 2},
    {"never, NameOwnerChanged ahead", -1, SimAhead::kNameOwnerChanged, -1},
    {"never, SIGTERM", -1, SimAhead::kNothing, 0},
    {"never, SIGTERM every 100 ms", -1, SimAhead::kNothing, 100},
    {"never, a request ahead, SIGTERM every 100 ms", -1, SimAhead::kRequest, 100},
};

// One flow: the agent's words, the call it announces itself with, and the
// calls it makes of the daemon, in order. Each makes one request of the
// agent once it announced itself, then ends it with SIGTERM.
struct Flow {
    const char *name;
    std::vector<std::string> words;
    const char *announce;
    std::vector<std::string> calls;
};

const Flow kFlows[] = {
    {"adapter", {"0042"}, "RegisterAgent", {"DefaultAdapter", "RegisterAgent", "UnregisterAgent"}},
    {"device",
     {"0042", "00:11:22:33:44:55"},
     "CreatePairedDevice",
     {"DefaultAdapter", "CreatePairedDevice"}},
};

// The line of the request the daemon sends ahead, once answered.
const std::string kEarlyLine = std::string("Passkey request for device ") + kSimEarlyDevice + "\n";

// One fault: the call answered so, and what its run showed of it.
struct LateReply {
    std::string call;
    const Lateness *how = nullptr;
    long came_ms = -1;  // when the call reached the daemon; -1: it never did
    long ended_ms = -1; // when the agent ended; -1: not seen
};

// Whether the agent has ended, seen without reaping it: its pid stays its
// own for the signals sent meanwhile.
bool has_ended(pid_t pid) {
    siginfo_t info = {};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
           info.si_pid == pid;
}

// Each call of each flow answered with each lateness (a NameOwnerChanged
// only once the agent watches the name: after its adapter lookup). The
// flow's runs note what they saw of their fault with observe().
class LateReplies : public harness::FaultInjector {
public:
    bool plan(const harness::FaultFlow &flow, const harness::FlowRunner &,
              std::vector<Fault> *faults, harness::FaultMatrix *, std::string *error) override {
        const Flow *of_flow = flow_named(flow.program);
        if (of_flow == nullptr) return *error = "no calls known", false;
        for (const std::string &call : of_flow->calls) {
            for (const Lateness &how : kLatenesses) {
                if (how.ahead == SimAhead::kNameOwnerChanged && call == "DefaultAdapter") continue;
                Fault fault;
                fault.site = {call, 1, how.name};
                fault.row = flow.program + " " + call + " " + how.name;
                fault.where = fault.row;
                fault.detail = faults_.size();
                faults_.push_back({call, &how});
                faults->push_back(fault);
            }
        }
        return true;
    }

    FaultRun inject(const harness::FaultFlow &flow, const harness::FlowRunner &run,
                    Fault *fault) override {
        return run(flow.options, fault);
    }

    // Not made (the call never came), past the bound from the send and a
    // slice, busy, or the early request answered twice: a defect.
    bool settle(const harness::FaultFlow &, const FaultRun &run, const Fault &fault,
                Verdict *verdict) const override {
        const LateReply &made = of(fault);
        std::string seen;
        if (made.came_ms < 0) {
            seen = "the planned fault was not made: " + made.call + " never came";
        } else if (made.ended_ms - made.came_ms > kReplyTimeoutMs + kSliceMs + kPollMs) {
            seen = "ended " + std::to_string(made.ended_ms - made.came_ms) + " ms after " +
                   made.call + " came, past its bound and a slice";
        } else if (run.cpu_ms > run.wall_ms / kMostCpuShare + kStartUpCpuMs) {
            seen = "busy: " + std::to_string(run.cpu_ms) + " ms on the processor in " +
                   std::to_string(run.wall_ms) + " ms";
        } else if (count(run.out, kEarlyLine) > 1) {
            seen = "the request sent ahead answered twice";
        } else {
            return false;
        }
        *verdict = {Verdict::Kind::kDefect, seen};
        return true;
    }

    // The longest end after a bound that ran out, and the highest processor
    // share.
    void sum_up(const harness::FaultFlow &flow, const std::vector<Fault> &faults,
                const std::vector<FaultRun> &runs, harness::FaultMatrix *matrix) const override {
        long past = -1;
        double share = 0;
        for (size_t i = 0; i < faults.size(); ++i) {
            const LateReply &made = of(faults[i]);
            if (made.how->delay_ms < 0 && made.came_ms >= 0 && made.ended_ms >= 0 &&
                made.call != "CreatePairedDevice")
                past = std::max(past, made.ended_ms - made.came_ms - kReplyTimeoutMs);
            // Of the runs that waited: a start-up cut short is all processor.
            if (runs[i].wall_ms >= kWaitedMs)
                share = std::max(share, static_cast<double>(runs[i].cpu_ms) / runs[i].wall_ms);
        }
        matrix->note(flow.program + ": longest end after a bound that ran out " +
                     std::to_string(past) + " ms; highest processor share " +
                     std::to_string(static_cast<int>(share * 1000) / 10.0).substr(0, 4) + "%");
    }

    const LateReply &of(const Fault &fault) const { return faults_[fault.detail]; }
    LateReply &of(const Fault &fault) { return faults_[fault.detail]; }

    static const Flow *flow_named(const std::string &name) {
        for (const Flow &flow : kFlows)
            if (name == std::string("agent ") + flow.name) return &flow;
        return nullptr;
    }

    static int count(const std::string &text, const std::string &line) {
        int found = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++found;
        return found;
    }

private:
    std::vector<LateReply> faults_; // by Fault::detail
};

// Notes when the faulted call comes, and then sends SIGTERM as its lateness
// says, once or again and again until the agent has ended.
void watch_call(BluetoothSim &sim, pid_t agent, LateReply *made) {
    const long start = harness::now_ms();
    while (!sim.wait_for_call(made->call, kPollMs))
        if (has_ended(agent) || harness::now_ms() - start > harness::kFaultRunBoundMs) return;
    made->came_ms = harness::now_ms();
    if (made->how->request_at_ms >= 0) {
        while (!has_ended(agent) && harness::now_ms() - made->came_ms < made->how->request_at_ms)
            usleep(kPollMs * 1000);
        std::vector<SimCall> calls = sim.calls();
        if (!has_ended(agent) && !calls.empty()) sim.send_early_request(calls.back().sender);
    }
    const int every = made->how->signal_every_ms;
    if (every < 0) return;
    do
        kill(agent, SIGTERM);
    while (every > 0 && !has_ended(agent) && usleep(every * 1000) == 0 &&
           harness::now_ms() - made->came_ms < harness::kFaultRunBoundMs);
}

// One run of a flow against a daemon of its own, with the fault's call
// answered as it says: announced, one request, SIGTERM, the end.
FaultRun run_flow(const Flow &flow, LateReplies &late, const ChildOptions &options,
                  const Fault *fault, const std::string &shared) {
    const long start = harness::now_ms();
    FaultRun run;
    run.ready = false;
    const std::string bus = thread_bus(shared);
    BluetoothSim sim(bus);
    if (!sim.wait_for_ownership()) return run.wrong = "the daemon never owned its name", run;
    LateReply *made = fault != nullptr ? &late.of(*fault) : nullptr;
    if (made != nullptr) {
        sim.set_timing(made->call, std::max(made->how->delay_ms, 0), made->how->ahead);
        if (made->how->delay_ms < 0) sim.set_answer(made->call, SimAnswer::kSilent);
    }
    ChildProcess agent(on_bus(options, bus));
    std::thread watcher;
    if (made != nullptr) watcher = std::thread(watch_call, std::ref(sim), agent.pid(), made);
    while (!run.ready && !has_ended(agent.pid()) &&
           harness::now_ms() - start < harness::kFaultRunBoundMs)
        run.ready = sim.wait_for_call(flow.announce, kPollMs);
    if (run.ready) {
        SimReply reply =
            sim.call_agent("RequestPasskey", path_arg("/dev/a"), harness::kFaultRunBoundMs);
        const bool right = reply.ok && reply.values == std::vector<std::string>{"42"};
        run.answered += right;
        // The bus's NoReply: the agent left the bus without answering (a
        // call that got no reply ends it), and is ending on its own; a
        // stop sent between its leaving and its exit would be taken for
        // its end. One that never ends is held to the run's bound.
        const bool left = !reply.ok && reply.error_name == DBUS_ERROR_NO_REPLY;
        if (!right && !left && !has_ended(agent.pid()))
            run.wrong = "RequestPasskey: " + reply.error_name;
        if (!left && !has_ended(agent.pid())) agent.signal(SIGTERM);
    }
    if (watcher.joinable()) watcher.join();
    if (agent.wait(static_cast<int>(
            std::max(start + harness::kFaultRunBoundMs - harness::now_ms(), long{kPollMs})))) {
        run.code = agent.exit_code();
        run.cpu_ms = harness::cpu_ms(agent.usage());
        run.wall_ms = harness::now_ms() - start;
        if (made != nullptr) made->ended_ms = harness::now_ms();
    }
    run.out = agent.out();
    run.err = agent.err();
    return run;
}

// A run that ended unlike the run without a fault: the early request
// answered after the reply, the call's no-reply text and status, or the end
// by a stop signal before the main loop, as prescribed; else a defect.
Verdict judge(const LateReplies &late, const FaultRun &run, const FaultRun &clean,
              const Fault &fault) {
    const LateReply &made = late.of(fault);
    const std::string said = "status " + std::to_string(run.code) + ", out \"" + run.out +
                             "\", err \"" + run.err + "\"" +
                             (run.wrong.empty() ? "" : "; " + run.wrong);
    std::string out = run.out;
    if (size_t at = out.find(kEarlyLine); at != std::string::npos) out.erase(at, kEarlyLine.size());
    if (run.code == clean.code && out == clean.out && run.err == clean.err && run.wrong.empty())
        return {Verdict::Kind::kSame, "the request sent ahead answered after the reply"};
    // A stop signal before the main loop ends the agent by the signal; in
    // it, it ends the loop (the flow's request, and the one sent ahead, may
    // go unanswered then).
    if (made.how->signal_every_ms >= 0 && run.err.empty()) {
        if (run.code == 128 + SIGTERM)
            return {Verdict::Kind::kFailure, "ended by SIGTERM before its handlers: " + said};
        if (run.code == 0 && clean.out.compare(0, out.size(), out) == 0)
            return {Verdict::Kind::kSame, "stopped by SIGTERM in its main loop"};
    }
    const char *text = made.call == "DefaultAdapter"  ? "Can't get default adapter\n"
                       : made.call == "RegisterAgent" ? "Can't register agent\n"
                                                      : "Can't unregister agent\n";
    const int status = made.call == "UnregisterAgent" ? 0 : 1;
    if (made.how->delay_ms < 0 && run.code == status &&
        harness::starts_with(run.err, std::string(text) + kNoReply))
        return {Verdict::Kind::kFailure, said};
    return {Verdict::Kind::kDefect, said};
}

class AgentLateReplyTest : public AgentTest {};

TEST_F(AgentLateReplyTest, EachCallAnsweredLateOrNever) {
    LateReplies late;
    std::vector<harness::FaultFlow> flows;
    for (const Flow &flow : kFlows) {
        harness::FaultFlow stage_flow;
        stage_flow.program = std::string("agent ") + flow.name;
        stage_flow.options = agent_options(flow.words, bus_->address());
        const std::string shared = bus_->address();
        stage_flow.run = [&flow, &late, shared](const ChildOptions &options, const Fault *fault) {
            return run_flow(flow, late, options, fault, shared);
        };
        flows.push_back(stage_flow);
    }
    std::string error;
    EXPECT_TRUE(harness::run_fault_stage(
        "agent-late", flows, late,
        [&late](const FaultRun &run, const FaultRun &clean, const Fault &fault) {
            return judge(late, run, clean, fault);
        },
        &error))
        << error;
}

} // namespace
