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
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "alloc_faults.h"
#include "host_env.h"
#include "signal_faults.h"
#include "syscall_faults.h"

namespace {

using harness::ChildOptions;
using harness::Fault;
using harness::FaultRun;
using harness::now_ms;
using harness::SyscallSite;
using harness::Verdict;

constexpr char kStartUp[] = "fcntl(0, F_GETFD)";
// The last handler installed: from here on a stop signal ends the main loop.
constexpr char kHandlersIn[] = "rt_sigaction(SIGINT, {sa_handler=0x";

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
};

constexpr char kOtherValues[] = "other values";
// Where a shortage that lasts keeps the agent busy or waiting in libdbus's
// own code, which it cannot avoid short of making its bus connection
// itself, and so giving up the platform's own system-bus address.
constexpr char kConnectingShort[] =
    "libdbus's own connection set-up (Hello, inside dbus_bus_get_private) retries at once "
    "while memory stays short, and its authentication waits for memory with no bound";
constexpr char kBusVariable[] = "DBUS_SYSTEM_BUS_ADDRESS=";
constexpr char kFilterRefused[] = "Can't add signal filter";

// The bus of the thread that makes a run: each has one of its own, as every
// run's daemon asks for the same name, and a run that holds it long (an
// agent stalled in libdbus, which the bound lets run) would keep the other
// workers' daemons queued behind it. `shared` when one could not start.
std::string thread_bus(const std::string &shared) {
    thread_local std::unique_ptr<PrivateBus> own;
    if (!own) own = std::make_unique<PrivateBus>();
    return own->ok() ? own->address() : shared;
}

// One run of a flow against a daemon of its own: ready once the agent
// announced itself; wrong names the first request answered wrongly, or
// unanswered, while the agent ran. Its events: "adapter mode" or "device
// mode", "answered M" for each request M answered rightly (Release
// included) and "unanswered Release", "name released" when the daemon left,
// and "daemon got M" for each call the daemon received, in order.
//
// An agent that answered wrongly, or not at all, is stopped as its user
// would stop it, with SIGTERM. Its processor time and the run's wall time
// are measured.
FaultRun run_flow(const Flow &flow, const ChildOptions &flow_options, const std::string &shared) {
    const long start = now_ms();
    FaultRun run;
    run.ready = false;
    const std::string bus = thread_bus(shared);
    BluetoothSim sim(bus);
    if (!sim.wait_for_ownership()) return run.wrong = "the daemon never owned its name", run;
    run.events.push_back(flow.words.size() > 1 ? "device mode" : "adapter mode");
    ChildOptions options = flow_options;
    for (std::string &variable : options.set_env)
        if (variable.rfind(kBusVariable, 0) == 0) variable = kBusVariable + bus;
    harness::ChildProcess agent(options);
    // Announced, or ended first: an agent that stops at start-up is not waited for.
    for (int waited = 0; waited < harness::kFaultStepMs && !run.ready && agent.running();
         waited += 20)
        run.ready = sim.wait_for_call(flow.announce, 20);
    if (flow.quiet && run.ready) {
        for (long quiet = now_ms(); agent.running() && now_ms() - quiet < harness::kFaultQuietMs;)
            usleep(20 * 1000);
    }
    for (const DaemonRequest &step : flow.steps) {
        if (!run.ready || !agent.running()) break;
        SimReply reply = sim.call_agent(step.member, step.args, harness::kFaultStepMs);
        if (reply.ok && reply.values == step.values)
            run.events.push_back(std::string("answered ") + step.member);
        if ((!reply.ok || reply.values != step.values) && agent.running()) {
            run.wrong =
                std::string(step.member) + ": " + (reply.ok ? kOtherValues : reply.error_name);
            break;
        }
    }
    if (!run.wrong.empty() && agent.running()) {
        agent.signal(SIGTERM);
    } else if (run.ready && agent.running()) {
        if (flow.daemon_leaves) {
            sim.release_name();
            run.events.push_back("name released");
            // An agent that did not notice is stopped, as its user would: a
            // wrong end, unless it said at start-up that it would not notice
            // (its filter refused, after which it goes on as prescribed).
            for (int waited = 0; waited < harness::kFaultStepMs && agent.running(); waited += 20)
                usleep(20 * 1000);
            if (agent.running()) {
                if (agent.err().find(kFilterRefused) == std::string::npos)
                    run.wrong = "still running after the daemon left";
                agent.signal(SIGTERM);
            }
        } else {
            bool ok = sim.call_agent("Release", nullptr, harness::kFaultStepMs).ok;
            run.events.push_back(ok ? "answered Release" : "unanswered Release");
        }
    }
    // Ended, or let run to the bound: a call stalled in libdbus may still end.
    const long left =
        std::max(start + harness::kFaultRunBoundMs - now_ms(), long{harness::kFaultStepMs});
    if (agent.wait(static_cast<int>(left))) {
        run.code = agent.exit_code();
        const rusage &usage = agent.usage();
        run.cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000L +
                     (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
        run.wall_ms = now_ms() - start;
    }
    run.out = agent.out();
    run.err = agent.err();
    for (const SimCall &call : sim.calls())
        run.events.push_back("daemon got " + call.member);
    return run;
}

bool saw(const FaultRun &run, const std::string &event) {
    return std::find(run.events.begin(), run.events.end(), event) != run.events.end();
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Whether run's output holds the line of each request it answered, once
// and in order, and no other; else what is wrong, in *wrong.
bool lines_once(const FaultRun &run, const FaultRun &clean, std::string *wrong) {
    size_t answered = 0;
    for (const std::string &event : run.events)
        answered += event.rfind("answered ", 0) == 0 && event != "answered Release";
    std::vector<std::string> want = lines_of(clean.out);
    want.resize(std::min(answered, want.size()));
    if (lines_of(run.out) == want) return true;
    *wrong = std::to_string(answered) + " requests answered, their lines not once each";
    return false;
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

Verdict judge(const FaultRun &run, const FaultRun &clean, const Fault &fault) {
    std::string said =
        "status " + std::to_string(run.code) + ", out \"" + run.out + "\", err \"" + run.err + "\"";
    if (!run.wrong.empty()) said = run.wrong + "; " + said;
    for (const FailureRule &rule : kFailureRules)
        if (rule.holds(run, clean, fault.site))
            return {Verdict::Kind::kFailure, std::string(rule.name) + ": " + said};
    if (!run.wrong.empty())
        return {Verdict::Kind::kDefect, "answered wrongly while running: " + said};
    return {Verdict::Kind::kDefect, said};
}

// Failed allocations, beyond the system calls' rules. Every request line
// appears once, for a request answered or being answered. A handler that
// could not make its reply asks libdbus for memory, saying "Can't create
// reply message" once for the shortage, and libdbus offers the message
// again: the request is answered later, which is the same result. libdbus
// ends the agent with _exit(1) when it takes its bus connection for lost,
// as after a failed send or receive.
constexpr char kNeedMemory[] = "Can't create reply message\n";

Verdict judge_alloc(const FaultRun &run, const FaultRun &clean, const Fault &fault) {
    std::string said =
        "status " + std::to_string(run.code) + ", out \"" + run.out + "\", err \"" + run.err + "\"";
    std::string wrong;
    if (!lines_once(run, clean, &wrong)) return {Verdict::Kind::kDefect, wrong + ": " + said};
    std::string err = run.err;
    int asked = 0;
    for (size_t at; (at = err.find(kNeedMemory)) != std::string::npos; ++asked)
        err.erase(at, strlen(kNeedMemory));
    if (asked > 1 && fault.count != 2)
        return {Verdict::Kind::kDefect, "memory asked for more than once a shortage: " + said};
    const bool answered =
        run.wrong.empty() && (!saw(clean, "answered Release") || saw(run, "answered Release"));
    if (asked > 0 && answered && run.code == clean.code && run.out == clean.out && err == clean.err)
        return {Verdict::Kind::kSame, "answered again after asking for memory"};
    const std::vector<std::string> &exit_frames = fault.report.exit_frames;
    const bool libdbus_exit =
        std::any_of(exit_frames.begin(), exit_frames.end(), [](const std::string &frame) {
            return frame.find("libdbus-1.so") != std::string::npos;
        });
    if (run.code == 1 && fault.report.exit_status == 1 && libdbus_exit)
        return {Verdict::Kind::kFailure, "the bus connection lost: libdbus ended it, " + run.err};
    // The match rule for the daemon's leaving is added without waiting for
    // the bus, and a refusal is not reported: built without memory, it never
    // reaches the bus, so the agent runs on after the daemon left, until
    // it is stopped. That is the prescribed end of such a run.
    std::string frames;
    for (const std::string &frame : fault.report.failed_frames)
        frames += frame + "\n";
    if (frames.find("dbus_bus_add_match") != std::string::npos && run.code == 0 &&
        run.wrong == "still running after the daemon left")
        return {Verdict::Kind::kFailure, "the match rule never sent, as prescribed: " + run.err};
    // A shortage that lasts leaves a request unanswered, or a reply unread,
    // for good: the agent waits, said once, until its user stops it (status
    // 0), or gives up a start-up call at its timeout (status 1, said).
    if (fault.count == harness::kLasting && !run.wrong.empty() &&
        (run.code == 0 || !run.err.empty()))
        return {Verdict::Kind::kFailure, "waiting out the shortage: " + run.wrong + "; " + said};
    // Every request answered, the output whole, status 0, and a message of
    // its own on standard error: it went on and said what it could not do.
    if (run.wrong.empty() && run.code == 0 && run.out == clean.out && err != clean.err)
        return {Verdict::Kind::kFailure, "going on, saying what it could not do: " + run.err};
    return judge(run, clean, fault);
}

// A stop signal delivered at a call. Before its handler is installed the
// signal's default effect ends the agent: the prescribed end. From then on
// the agent ends its loop and exits with status 0, in adapter mode saying
// UnregisterAgent unless the daemon released it (or left, when either is
// right: the name's loss may or may not be dispatched before the loop
// ends) and never in device mode; every request it answered has its line,
// once, and none is answered wrongly. A request left unanswered as it stops
// is the stop itself.
Verdict judge_signal(const FaultRun &run, const FaultRun &clean, const Fault &fault) {
    const bool handled = fault.handled;
    std::string said =
        "status " + std::to_string(run.code) + ", out \"" + run.out + "\", err \"" + run.err + "\"";
    if (run.code == 128 + fault.signal) {
        if (!handled) return {Verdict::Kind::kFailure, "the signal's default effect"};
        return {Verdict::Kind::kDefect, "killed by the signal after its handler was installed"};
    }
    if (!handled)
        return {Verdict::Kind::kDefect, "not ended by the signal before its handler: " + said};
    if (run.code != 0) return {Verdict::Kind::kDefect, "stopped with " + said};
    if (run.wrong.find(kOtherValues) != std::string::npos)
        return {Verdict::Kind::kDefect, "answered wrongly: " + run.wrong + "; " + said};
    std::string wrong;
    if (!lines_once(run, clean, &wrong)) return {Verdict::Kind::kDefect, wrong + ": " + said};
    const bool unregistered = saw(run, "daemon got UnregisterAgent");
    if (!saw(run, "name released")) {
        const bool due = saw(run, "adapter mode") && !saw(run, "answered Release");
        if (due && !unregistered) return {Verdict::Kind::kDefect, "no UnregisterAgent: " + said};
        if (!due && unregistered)
            return {Verdict::Kind::kDefect, "UnregisterAgent though released or in device mode"};
    }
    // Its output as without the signal, though a request the stop left
    // unanswered: the same.
    if (run.out == clean.out && run.err == clean.err) return {};
    return {Verdict::Kind::kFailure, "stopped as prescribed: " + said};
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
            // A quiet flow's signals start in its main loop: before, a stop
            // signal has its default effect, as the signal stage shows.
            faulty.begin = flow.quiet ? kHandlersIn : kStartUp;
            faulty.nonblocking = true;
            faulty.library_faults = {{"dbus_bus_register", kConnectingShort}};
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
};

TEST_F(AgentFaultsTest, EveryCallFailingOnceIsSameOrClearFailure) {
    harness::SyscallFaults calls;
    std::string error;
    EXPECT_TRUE(harness::run_fault_stage("agent", stage(), calls, judge, &error)) << error;
}

// A run whose agent waits on libdbus (a blocking call stalled until its
// default timeout, or an agent left without requests) holds its worker up to
// the bound while it does nothing: twice the workers.
TEST_F(AgentFaultsTest, EveryAllocationFailingOnceIsSameOrClearFailure) {
    std::vector<harness::FaultFlow> flows = stage();
    for (harness::FaultFlow &flow : flows)
        flow.workers = 2 * harness::kFaultWorkers;
    harness::AllocFaults allocations;
    std::string error;
    EXPECT_TRUE(harness::run_fault_stage("agent-alloc", flows, allocations, judge_alloc, &error))
        << error;
}

TEST_F(AgentFaultsTest, StopSignalAtEveryCallEndsAsTheLifecyclePrescribes) {
    harness::SignalFaults signals({SIGTERM, SIGINT}, {{SIGTERM, 100}, {SIGINT, 250}});
    std::string error;
    EXPECT_TRUE(harness::run_fault_stage("agent-signal", stage(), signals, judge_signal, &error))
        << error;
}

// A stop signal that keeps coming while nothing else reaches the agent: each
// one must end its wait, none start it again, so the agent ends long before
// the daemon's next call.
TEST_F(AgentFaultsTest, RepeatedStopSignalEndsTheQuietLoop) {
    const int within = harness::kFaultQuietMs / 2;
    harness::SignalFaults signals({}, {{SIGTERM, 100, within}, {SIGINT, 250, within}});
    std::string error;
    EXPECT_TRUE(harness::run_fault_stage("agent-repeat", stage_of(quiet_flows_), signals,
                                         judge_signal, &error))
        << error;
}

} // namespace
