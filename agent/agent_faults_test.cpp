// The agent with each system call it makes after start-up failing once, with
// each error the call can return, in its main flows against the simulated
// daemon: adapter mode through every request, Cancel and Release; the daemon
// leaving; device mode. A run may end as without the fault, or as a clear
// failure (a message on standard error and a non-zero status); a wrong or
// missing answer while the agent runs, a crash, a hang, or request lines lost
// while it says nothing are defects. The same flows with each heap
// allocation after start-up failing once, judged alike; and with SIGTERM or
// SIGINT delivered at each call, where the agent must end as its lifecycle
// prescribes. The matrices go to $FAULTS_LOG_DIR.

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "alloc_faults.h"
#include "backtrace.h"
#include "host_env.h"
#include "signal_faults.h"
#include "syscall_faults.h"

namespace {

using harness::ChildOptions;
using harness::ChildProcess;
using harness::Fault;
using harness::FaultRun;
using harness::FaultSite;
using harness::Verdict;

constexpr char kStartUp[] = "fcntl(0, F_GETFD)";
// The last handler installed: from here on a stop signal ends the main loop.
constexpr char kHandlersIn[] = "rt_sigaction(SIGINT, {sa_handler=0x";
// The slice of the flow's waits on the agent (announced yet, ended yet).
constexpr int kPollMs = VANTOR_BOUND_FAULT_AGENT_POLL_MS;

// One flow: the agent's words, the requests made of it, and how it is ended.
struct Flow {
    const char *name;
    std::vector<std::string> words;
    const char *announce;
    std::vector<DaemonRequest> steps;
    bool daemon_leaves; // else Release ends it
    // Left without a request for kFaultQuietMs once announced, so that only
    // its own wait can end it, and then released.
    bool quiet = false;
    // The daemon sends a request ahead of RegisterAgent's reply: it waits in
    // the queue while the agent waits for the reply, and is answered first
    // once the main loop runs (counted in FaultRun::answered).
    bool request_ahead = false;
};

// What a run of a flow showed besides its output (FaultRun::facts), for the
// judges; FaultRun::answered counts its requests answered rightly, Release
// aside.
enum Fact : unsigned {
    kDeviceMode = 1u << 0,      // the agent was given a device to pair with
    kOtherValues = 1u << 1,     // a request was answered, with other values
    kReleaseAnswered = 1u << 2, // Release was answered
    kDaemonLeft = 1u << 3,      // the daemon gave up its name
    // Still running after the daemon left, though it had not said that it
    // would not notice (its filter refused): stopped with SIGTERM.
    kOutlivedDaemon = 1u << 4,
    kUnregistered = 1u << 5, // the daemon got UnregisterAgent
};

bool has(const FaultRun &run, Fact fact) {
    return (run.facts & fact) != 0;
}

// Where a shortage that lasts keeps the agent busy or waiting in libdbus's
// own code, which it cannot avoid short of making its bus connection
// itself, and so giving up the platform's own system-bus address.
constexpr char kConnectingShort[] =
    "libdbus's own connection set-up (Hello, inside dbus_bus_get_private) retries at once "
    "while memory stays short, and its authentication waits for memory with no bound";
constexpr char kFilterRefused[] = "Can't add signal filter";

// Waits while the agent runs, `ms` at most (the slices slept, counted).
void wait_while_running(ChildProcess &agent, int ms) {
    for (int waited = 0; waited < ms && agent.running(); waited += kPollMs)
        usleep(kPollMs * 1000);
}

// Whether the agent announced itself. Its start is a child's start, under
// strace: on a loaded, emulated machine it takes seconds, so it has a
// child's bound, by the clock. One that ends first, at start-up, is not
// waited for.
bool announced(const Flow &flow, BluetoothSim &sim, ChildProcess &agent) {
    const long start = harness::now_ms();
    while (agent.running() && harness::now_ms() - start < harness::kChildWaitMs)
        if (sim.wait_for_call(flow.announce, kPollMs)) return true;
    return sim.wait_for_call(flow.announce, 0);
}

// The flow's requests, while the agent runs; the first answered wrongly, or
// not at all, is what went wrong.
void make_requests(const Flow &flow, BluetoothSim &sim, ChildProcess &agent, FaultRun *run) {
    for (const DaemonRequest &step : flow.steps) {
        if (!agent.running()) return;
        SimReply reply = sim.call_agent(step.member, step.args, harness::kFaultStepMs);
        const bool right = reply.ok && reply.values == step.values;
        run->answered += right;
        if (right || !agent.running()) continue;
        if (reply.ok) run->facts |= kOtherValues;
        run->wrong =
            std::string(step.member) + ": " + (reply.ok ? "other values" : reply.error_name);
        return;
    }
}

// The agent stopped as its user would, with SIGTERM.
void stop(ChildProcess &agent, FaultRun *run) {
    agent.signal(SIGTERM);
    run->stopped_with = SIGTERM;
}

// The daemon leaves. An agent that did not notice is stopped, as its user
// would: a wrong end, unless it said at start-up that it would not notice
// (its filter refused, after which it goes on as prescribed).
void daemon_leaves(BluetoothSim &sim, ChildProcess &agent, FaultRun *run) {
    sim.release_name();
    run->facts |= kDaemonLeft;
    wait_while_running(agent, harness::kFaultStepMs);
    if (!agent.running()) return;
    if (agent.err().find(kFilterRefused) == std::string::npos) {
        run->facts |= kOutlivedDaemon;
        run->wrong = "still running after the daemon left";
    }
    stop(agent, run);
}

// The flow's end: an agent that answered wrongly, or not at all, is stopped
// as its user would stop it, with SIGTERM; else the daemon leaves or
// releases it.
void end_flow(const Flow &flow, BluetoothSim &sim, ChildProcess &agent, FaultRun *run) {
    if (!agent.running()) return;
    if (!run->wrong.empty()) return stop(agent, run);
    if (flow.daemon_leaves) return daemon_leaves(sim, agent, run);
    if (sim.call_agent("Release", nullptr, harness::kFaultStepMs).ok)
        run->facts |= kReleaseAnswered;
}

// How the agent ended, let run to the run's bound (a call stalled in libdbus
// may still end), with its processor time and the run's wall time; what it
// wrote, and whether the daemon got UnregisterAgent.
void collect_end(long start, BluetoothSim &sim, ChildProcess &agent, FaultRun *run) {
    const long left = std::max(start + harness::kFaultRunBoundMs - harness::now_ms(),
                               long{harness::kFaultStepMs});
    if (agent.wait(static_cast<int>(left))) {
        run->code = agent.exit_code();
        run->cpu_ms = harness::cpu_ms(agent.usage());
        run->wall_ms = harness::now_ms() - start;
    }
    run->out = agent.out();
    run->err = agent.err();
    for (const SimCall &call : sim.calls())
        if (call.member == "UnregisterAgent") run->facts |= kUnregistered;
}

// One run of a flow against a daemon of its own: ready once the agent
// announced itself; wrong names the first request answered wrongly, or
// unanswered, while the agent ran; its facts (Fact) say what else was seen.
FaultRun run_flow(const Flow &flow, const ChildOptions &options, const std::string &shared) {
    const long start = harness::now_ms();
    FaultRun run;
    run.ready = false;
    const std::string bus = thread_bus(shared);
    BluetoothSim sim(bus);
    if (!sim.wait_for_ownership()) return run.wrong = "the daemon never owned its name", run;
    if (flow.words.size() > 1) run.facts |= kDeviceMode;
    if (flow.request_ahead) sim.set_timing(flow.announce, 0, SimAhead::kRequest);
    ChildProcess agent(on_bus(options, bus));
    run.ready = announced(flow, sim, agent);
    if (run.ready) {
        if (flow.quiet) wait_while_running(agent, harness::kFaultQuietMs);
        make_requests(flow, sim, agent, &run);
        end_flow(flow, sim, agent, &run);
    }
    collect_end(start, sim, agent, &run);
    const std::string early = std::string("Passkey request for device ") + kSimEarlyDevice + "\n";
    if (flow.request_ahead && run.out.compare(0, early.size(), early) == 0) run.answered++;
    return run;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A libdbus frame among the allocator's at _exit: libdbus ended the agent.
bool libdbus_exited(const harness::AllocReport &report) {
    const std::vector<std::string> &frames = report.exit_frames;
    return std::any_of(frames.begin(), frames.end(), [](const std::string &frame) {
        return frame.find("libdbus-1.so") != std::string::npos;
    });
}

// A reply that the agent could not make for want of memory is said so, once
// for the shortage, and libdbus offers the request again.
constexpr char kNeedMemory[] = "Can't create reply message\n";

// What a judge goes by: a run that ended by itself and not as the run
// without a fault did (which ended with status 0), that run, the fault, and
// what is found of them once.
struct Seen {
    const FaultRun &run;
    const FaultRun &clean;
    const FaultSite &site;
    std::string said; // what went wrong, the status, the output: each verdict's detail
    // Each answered request's line once, in order, and no other.
    bool lines_once = false;
    // A failed allocation's: how many failed in a row, how often memory was
    // asked for (kNeedMemory) and standard error without those lines, whether
    // libdbus ended the agent with _exit(1) and whether the allocation that
    // failed was adding the match rule for the daemon's leaving.
    long count = 1;
    int asked = 0;
    std::string err = "";
    bool libdbus_ended = false;
    bool match_rule_failed = false;
    // A stop signal's: which, and whether the agent had its handler then.
    int signal = 0;
    bool handled = false;
};

Seen seen_of(const FaultRun &run, const FaultRun &clean, const Fault &fault) {
    Seen seen{run, clean, fault.site, {}};
    seen.said =
        "status " + std::to_string(run.code) + ", out \"" + run.out + "\", err \"" + run.err + "\"";
    if (!run.wrong.empty()) seen.said = run.wrong + "; " + seen.said;
    std::vector<std::string> want = lines_of(clean.out);
    want.resize(std::min<size_t>(run.answered, want.size()));
    seen.lines_once = lines_of(run.out) == want;
    seen.err = run.err;
    return seen;
}

// A rule of a judge: the verdict, with its reason, of the runs it holds for.
struct Rule {
    Verdict::Kind kind;
    const char *reason;
    bool (*holds)(const Seen &seen);
};

// The verdict of the first rule of `tables` that holds.
Verdict by_rules(const Seen &seen, std::initializer_list<const std::vector<Rule> *> tables) {
    for (const std::vector<Rule> *table : tables)
        for (const Rule &rule : *table)
            if (rule.holds(seen)) return {rule.kind, std::string(rule.reason) + ": " + seen.said};
    return {Verdict::Kind::kDefect, seen.said};
}

// A system call failing: the clear failures, else a defect. The last rules
// hold for every run.
const std::vector<Rule> kCallRules = {
    // libdbus ends the agent with status 1 once its bus connection is lost
    // (the agent keeps that setting): after a failed send or receive on the
    // bus socket, that silent status 1 is the prescribed failure, whatever
    // request it left unanswered.
    {Verdict::Kind::kFailure, "the bus connection lost",
     [](const Seen &s) {
         return s.run.code == 1 && (s.site.call == "sendmsg" || s.site.call == "recvmsg");
     }},
    // A request the agent could not answer is a clear failure only so: when
    // it then ends with a failure status, saying why.
    {Verdict::Kind::kFailure, "a failure status, saying why",
     [](const Seen &s) { return s.run.code != 0 && !s.run.err.empty(); }},
    // A diagnostic whose own write to standard error failed has nowhere else
    // to go; the answers, the output and the status are what count then.
    {Verdict::Kind::kFailure, "a diagnostic lost with standard error itself",
     [](const Seen &s) {
         return harness::starts_with(s.site.line, "write(2,") && s.run.wrong.empty() &&
                s.run.code == s.clean.code && s.run.out == s.clean.out;
     }},
    // Every request answered, status 0, and a message of its own on standard
    // error for output that differs: it went on and said what it could not
    // do.
    {Verdict::Kind::kFailure, "going on, saying what it could not do",
     [](const Seen &s) {
         return s.run.wrong.empty() && s.run.code == 0 && !s.run.err.empty() &&
                s.run.err != s.clean.err && s.run.out != s.clean.out;
     }},
    {Verdict::Kind::kDefect, "answered wrongly while running",
     [](const Seen &s) { return !s.run.wrong.empty(); }},
    {Verdict::Kind::kDefect, "output or status changed without a word",
     [](const Seen &) { return true; }},
};

// A failed allocation, before the system calls' rules.
const std::vector<Rule> kAllocRules = {
    // Every request line appears once, for a request answered or being
    // answered.
    {Verdict::Kind::kDefect, "the answered requests' lines not once each",
     [](const Seen &s) { return !s.lines_once; }},
    {Verdict::Kind::kDefect, "memory asked for more than once a shortage",
     [](const Seen &s) { return s.asked > 1 && s.count != 2; }},
    // A handler that could not make its reply asks libdbus for memory, and
    // libdbus offers the message again: the request is answered later,
    // which is the same result.
    {Verdict::Kind::kSame, "answered again after asking for memory",
     [](const Seen &s) {
         const bool released = !has(s.clean, kReleaseAnswered) || has(s.run, kReleaseAnswered);
         return s.asked > 0 && s.run.wrong.empty() && released && s.run.code == s.clean.code &&
                s.run.out == s.clean.out && s.err == s.clean.err;
     }},
    // libdbus ends the agent with _exit(1) when it takes its bus connection
    // for lost, as after a failed send or receive.
    {Verdict::Kind::kFailure, "the bus connection lost: libdbus ended it",
     [](const Seen &s) { return s.run.code == 1 && s.libdbus_ended; }},
    // The match rule for the daemon's leaving is added without waiting for
    // the bus, and a refusal is not reported: built without memory, it never
    // reaches the bus, so the agent runs on after the daemon left, until
    // it is stopped. That is the prescribed end of such a run.
    {Verdict::Kind::kFailure, "the match rule never sent, as prescribed",
     [](const Seen &s) {
         return s.match_rule_failed && s.run.code == 0 && has(s.run, kOutlivedDaemon);
     }},
    // A shortage that lasts leaves a request unanswered, or a reply unread,
    // for good: the agent waits, said once, until its user stops it (status
    // 0, or the stop's default effect while still starting up, before its
    // handlers, having answered nothing), or gives up a start-up call at
    // its timeout (status 1, said).
    {Verdict::Kind::kFailure, "waiting out the shortage",
     [](const Seen &s) {
         const bool stopped_starting =
             s.run.stopped_with != 0 && s.run.code == 128 + s.run.stopped_with && s.run.out.empty();
         return s.count == harness::kLasting && !s.run.wrong.empty() &&
                (s.run.code == 0 || !s.run.err.empty() || stopped_starting);
     }},
    // Every request answered, the output whole, status 0, and a message of
    // its own on standard error: it went on and said what it could not do.
    {Verdict::Kind::kFailure, "going on, saying what it could not do",
     [](const Seen &s) {
         return s.run.wrong.empty() && s.run.code == 0 && s.run.out == s.clean.out &&
                s.err != s.clean.err;
     }},
};

// A stop signal delivered at a call. Before its handler is installed the
// signal's default effect ends the agent: the prescribed end. From then on
// the agent ends its loop and exits with status 0, in adapter mode saying
// UnregisterAgent unless the daemon released it (or left, when either is
// right: the name's loss may or may not be dispatched before the loop
// ends) and never in device mode; every request it answered has its line,
// once, and none is answered wrongly. A request left unanswered as it stops
// is the stop itself. The last rules hold for every run.
bool unregister_due(const Seen &s) {
    return !has(s.run, kDeviceMode) && !has(s.run, kReleaseAnswered);
}

const std::vector<Rule> kSignalRules = {
    {Verdict::Kind::kFailure, "the signal's default effect",
     [](const Seen &s) { return s.run.code == 128 + s.signal && !s.handled; }},
    {Verdict::Kind::kDefect, "killed by the signal after its handler was installed",
     [](const Seen &s) { return s.run.code == 128 + s.signal; }},
    {Verdict::Kind::kDefect, "not ended by the signal before its handler",
     [](const Seen &s) { return !s.handled; }},
    {Verdict::Kind::kDefect, "stopped with a failure status",
     [](const Seen &s) { return s.run.code != 0; }},
    {Verdict::Kind::kDefect, "answered wrongly",
     [](const Seen &s) { return has(s.run, kOtherValues); }},
    {Verdict::Kind::kDefect, "the answered requests' lines not once each",
     [](const Seen &s) { return !s.lines_once; }},
    {Verdict::Kind::kDefect, "no UnregisterAgent",
     [](const Seen &s) {
         return !has(s.run, kDaemonLeft) && unregister_due(s) && !has(s.run, kUnregistered);
     }},
    {Verdict::Kind::kDefect, "UnregisterAgent though released or in device mode",
     [](const Seen &s) {
         return !has(s.run, kDaemonLeft) && !unregister_due(s) && has(s.run, kUnregistered);
     }},
    // Its output as without the signal, though a request the stop left
    // unanswered: the same.
    {Verdict::Kind::kSame, "stopped with its output whole",
     [](const Seen &s) { return s.run.out == s.clean.out && s.run.err == s.clean.err; }},
    {Verdict::Kind::kFailure, "stopped as prescribed", [](const Seen &) { return true; }},
};

Verdict judge(const FaultRun &run, const FaultRun &clean, const Fault &fault) {
    return by_rules(seen_of(run, clean, fault), {&kCallRules});
}

harness::FaultJudge judge_alloc(const harness::AllocFaults &allocations) {
    return [&allocations](const FaultRun &run, const FaultRun &clean, const Fault &fault) {
        const harness::AllocFault &made = allocations.of(fault);
        Seen s = seen_of(run, clean, fault);
        s.count = made.count;
        for (size_t at; (at = s.err.find(kNeedMemory)) != std::string::npos; ++s.asked)
            s.err.erase(at, sizeof kNeedMemory - 1);
        s.libdbus_ended = made.report.exit_status == 1 && libdbus_exited(made.report);
        s.match_rule_failed =
            harness::holds_function(made.report.failed_frames, "dbus_bus_add_match");
        return by_rules(s, {&kAllocRules, &kCallRules});
    };
}

harness::FaultJudge judge_signal(const harness::SignalFaults &signals) {
    return [&signals](const FaultRun &run, const FaultRun &clean, const Fault &fault) {
        Seen s = seen_of(run, clean, fault);
        s.signal = signals.of(fault).sent.signal;
        s.handled = signals.of(fault).handled;
        return by_rules(s, {&kSignalRules});
    };
}

class AgentFaultsTest : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        sim_.reset(); // each run has a daemon of its own
        bus_address_ = bus_->address();
        const std::vector<DaemonRequest> &requests = pairing_requests();
        flows_ = {
            {"adapter", {"0042"}, "RegisterAgent", requests, false},
            {"daemon leaving", {"0042"}, "RegisterAgent", {requests[0]}, true},
            {"device", {"0042", "00:11:22:33:44:55"}, "CreatePairedDevice", {requests[0]}, false},
        };
        // Only the allocations' stage: libdbus parses bytes it could not
        // parse for want of memory again only once its queue is empty or
        // more come, and here a request is queued ahead of the reply.
        early_flow_ = {
            "adapter early request", {"0042"}, "RegisterAgent", {requests[0]}, false, false, true};
        quiet_flows_ = {
            {"adapter quiet", {"0042"}, "RegisterAgent", {}, false, true},
            {"device quiet", {"0042", "00:11:22:33:44:55"}, "CreatePairedDevice", {}, false, true},
        };
    }

    std::vector<harness::FaultFlow> stage() const { return stage_of(flows_); }

    std::vector<harness::FaultFlow> stage_of(const std::vector<Flow> &flows) const {
        std::vector<harness::FaultFlow> stage;
        for (const Flow &flow : flows) {
            harness::FaultFlow faulty;
            faulty.program = std::string("agent ") + flow.name;
            faulty.options = agent_options(flow.words, bus_address_);
            const std::string &bus = bus_address_;
            faulty.run = [&flow, &bus](const ChildOptions &options, const Fault *) {
                return run_flow(flow, options, bus);
            };
            stage.push_back(faulty);
        }
        return stage;
    }

    std::string bus_address_;
    std::vector<Flow> flows_, quiet_flows_;
    Flow early_flow_;
};

// The calls after start-up; the agent's descriptors are non-blocking. A
// quiet flow's signals start in its main loop: before, a stop signal has
// its default effect, as the signal stage shows.
harness::TracedCalls traced(bool quiet) {
    return {quiet ? kHandlersIn : kStartUp, "", true};
}

TEST_F(AgentFaultsTest, EveryCallFailingOnceIsSameOrClearFailure) {
    harness::SyscallFaults calls(traced(false));
    std::string error;
    EXPECT_TRUE(harness::run_fault_stage("agent", stage(), calls, judge, &error)) << error;
}

// A run whose agent waits on libdbus (a blocking call stalled until its
// default timeout, or an agent left without requests) holds its worker up to
// the bound while it does nothing: twice the workers.
TEST_F(AgentFaultsTest, EveryAllocationFailingOnceIsSameOrClearFailure) {
    std::vector<Flow> with_early = flows_;
    with_early.push_back(early_flow_);
    std::vector<harness::FaultFlow> flows = stage_of(with_early);
    for (harness::FaultFlow &flow : flows)
        flow.workers = 2 * harness::kFaultWorkers;
    harness::AllocFaults allocations({false, {{"dbus_bus_register", kConnectingShort}}});
    std::string error;
    EXPECT_TRUE(harness::run_fault_stage("agent-alloc", flows, allocations,
                                         judge_alloc(allocations), &error))
        << error;
}

TEST_F(AgentFaultsTest, StopSignalAtEveryCallEndsAsTheLifecyclePrescribes) {
    harness::SignalFaults signals(traced(false), {SIGTERM, SIGINT},
                                  {{SIGTERM, 100}, {SIGINT, 250}});
    std::string error;
    EXPECT_TRUE(
        harness::run_fault_stage("agent-signal", stage(), signals, judge_signal(signals), &error))
        << error;
}

// A stop signal that keeps coming while nothing else reaches the agent: each
// one must end its wait, none start it again. A loop that sleeps its slice
// out (bus_wait.h) with the signal pending is a defect whatever the
// machine's speed: its trace shows the wait's timeout before the delivery.
// The matrix gives how long the agent took after the first.
TEST_F(AgentFaultsTest, RepeatedStopSignalEndsTheQuietLoop) {
    harness::SignalFaults signals(traced(true), {}, {{SIGTERM, 100}, {SIGINT, 250}});
    std::string error;
    EXPECT_TRUE(harness::run_fault_stage("agent-repeat", stage_of(quiet_flows_), signals,
                                         judge_signal(signals), &error))
        << error;
}

} // namespace
