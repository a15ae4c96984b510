// The service tool with each system call it makes after start-up failing
// once, with each error the call can return: list, check and call against
// the service manager, on the host socket or (KERNEL_BINDER=1, in the ARM
// guest) on the kernel driver. A run may end as without the fault, or as a
// clear failure ("service: " lines on standard error and a status other than
// 0); anything else is a defect. The same flows with each heap allocation
// after start-up failing once, judged alike; and list and call with a stop
// signal at each call, whose default effect (the tool sets no handler) is
// the prescribed end. The matrices go to $FAULTS_LOG_DIR.

#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "alloc_faults.h"
#include "manager_peer.h"
#include "run_service.h"
#include "signal_faults.h"
#include "syscall_faults.h"

namespace {

using harness::Fault;
using harness::FaultRun;
using harness::Verdict;

// The first call of main: the check of the standard descriptors (fcntl64
// where the C library has it).
#ifdef SYS_fcntl64
constexpr char kStartUp[] = "fcntl64(0, F_GETFD)";
#else
constexpr char kStartUp[] = "fcntl(0, F_GETFD)";
#endif

bool clear_failure_text(const std::string &err) {
    if (err.empty()) return false;
    for (size_t at = 0; at < err.size();) {
        size_t end = err.find('\n', at);
        if (err.compare(at, 9, "service: ") != 0) return false;
        at = end == std::string::npos ? err.size() : end + 1;
    }
    return true;
}

// The answers the tool prescribes when the transport fails part-way, with
// status 0: a call prints the empty reply it got, and a listing shows an
// empty descriptor for each service whose descriptor query failed (its
// names are all there).
bool prescribed_partial_answer(const FaultRun &run, const FaultRun &clean) {
    if (run.out == "Result: Parcel(NULL)\n") return clean.out.rfind("Result: ", 0) == 0;
    std::istringstream got(run.out), want(clean.out);
    std::string got_line, want_line;
    bool lines = true;
    while (lines) {
        bool more_got = static_cast<bool>(std::getline(got, got_line));
        bool more_want = static_cast<bool>(std::getline(want, want_line));
        if (more_got != more_want) return false;
        if (!more_got) break;
        size_t open = want_line.find(": [");
        lines = got_line == want_line ||
                (open != std::string::npos && got_line == want_line.substr(0, open) + ": []");
    }
    return lines && run.out.rfind("Found ", 0) == 0;
}

// Beyond the same result: a prescribed partial answer, or a failure status
// with "service: " lines. A failed allocation is judged as a failed call.
Verdict judge(const FaultRun &run, const FaultRun &clean, const Fault &) {
    if (run.code == 0 && run.err.empty() && prescribed_partial_answer(run, clean))
        return {Verdict::Kind::kFailure, "the prescribed partial answer: " + run.out};
    if (run.code == 0)
        return {Verdict::Kind::kDefect,
                "status 0 with other output: out \"" + run.out + "\" err \"" + run.err + "\""};
    if (!clear_failure_text(run.err))
        return {Verdict::Kind::kDefect, "status " + std::to_string(run.code) +
                                            " without a clear message: \"" + run.err + "\""};
    return {Verdict::Kind::kFailure, "status " + std::to_string(run.code) + ": " + run.err};
}

// A stop signal: its default effect ends the tool at once, which is the
// prescribed end whatever it had written. Status 0 with other output (a
// partial line) is a defect; another status is judged as a failed call.
harness::FaultJudge judge_signal(const harness::SignalFaults &signals) {
    return [&signals](const FaultRun &run, const FaultRun &clean, const Fault &fault) -> Verdict {
        if (run.code == 128 + signals.of(fault).sent.signal)
            return {Verdict::Kind::kFailure, "ended by the signal's default effect"};
        return judge(run, clean, fault);
    };
}

struct Flow {
    const char *name;
    Words words;
    bool stopped; // in the signal stage too
};

const Flow kFlows[] = {
    {"list", {"list"}, true},
    {"check", {"check", "a"}, false},
    {"call", {"call", "a", "7", "i32", "42", "s16", "hi"}, true},
};

std::vector<harness::FaultFlow> stage_flows(const ManagerPeer &manager, bool stopped_only) {
    const std::string program = kernel_mode() ? "service driver " : "service ";
    std::vector<harness::FaultFlow> stage;
    for (const Flow &flow : kFlows) {
        if (stopped_only && !flow.stopped) continue;
        harness::FaultFlow faulty;
        faulty.program = program + flow.name;
        faulty.options = service_options(flow.words, manager.socket());
        stage.push_back(faulty);
    }
    return stage;
}

std::string stage_name(const char *suffix) {
    return std::string(kernel_mode() ? "service-driver" : "service") + suffix;
}

TEST(ServiceFaultsTest, EveryCallFailingOnceIsSameOrClearFailure) {
    ManagerPeer manager({"a:org.example.IA", "b:org.example.IB"});
    harness::SyscallFaults calls({kStartUp});
    std::string error;
    EXPECT_TRUE(
        harness::run_fault_stage(stage_name(""), stage_flows(manager, false), calls, judge, &error))
        << error;
}

// An allocation that fails is judged as a failed call: the tool ends with a
// status other than 0 and its "service: " line, or gives the partial answer
// it prescribes when the transport fails.
TEST(ServiceFaultsTest, EveryAllocationFailingOnceIsSameOrClearFailure) {
    ManagerPeer manager({"a:org.example.IA", "b:org.example.IB"});
    harness::AllocFaults allocations;
    std::string error;
    EXPECT_TRUE(harness::run_fault_stage(stage_name("-alloc"), stage_flows(manager, false),
                                         allocations, judge, &error))
        << error;
}

TEST(ServiceFaultsTest, StopSignalAtEveryCallEndsByItsDefaultEffect) {
    ManagerPeer manager({"a:org.example.IA", "b:org.example.IB"});
    harness::SignalFaults signals({kStartUp}, {SIGTERM, SIGINT}, {});
    std::string error;
    EXPECT_TRUE(harness::run_fault_stage(stage_name("-signal"), stage_flows(manager, true), signals,
                                         judge_signal(signals), &error))
        << error;
}

} // namespace
