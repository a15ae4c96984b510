// The power module with each system call its entry points make failing once,
// with each error the call can return, under both governors of the fake tree
// or (in the ARM guest) the kernel's own ondemand governor. A run may end as
// without the fault, or as a clear failure: an error line logged, the lock
// free, the pulse descriptor sound, nothing left open. Anything else (a
// crash, a hang, a write lost without a word) is a defect. The same flows
// with each heap allocation the entry points make failing once: they make
// none, so that stage has no runs, and the test holds them to none. The
// matrices go to $FAULTS_LOG_DIR.

#include <string.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_faults.h"
#include "host_env.h"
#include "syscall_faults.h"

namespace {

using harness::FaultRun;
using harness::Verdict;

std::vector<std::string> lines_of(const std::string &text, const char *prefix) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    return lines;
}

// One run of the flow program, and what is wrong in the state it reports at
// its end: the lock held, the pulse descriptor unsound, a descriptor left
// open. `close_failed`: the fault made is a failed close.
FaultRun run_flow(const harness::ChildOptions &options, bool close_failed) {
    harness::ChildResult child = harness::run_child(options, harness::kFaultRunBoundMs);
    FaultRun run;
    run.code = child.code;
    run.out = child.out;
    run.err = child.err;
    if (run.code != 0) return run;
    for (const char *state : {"lock held", "pulse unsound"})
        if (run.out.find(state) != std::string::npos) return run.wrong = state, run;
    // A close made to fail under the tracer never reaches the kernel, which
    // on Linux releases the descriptor whatever close returns: that one
    // descriptor stays open because of the injection, not the module, and is
    // not counted against it.
    const char *left_open =
        close_failed ? "descriptors left open 1\n" : "descriptors left open 0\n";
    size_t at = run.out.find(left_open);
    if (at == std::string::npos) return run.wrong = "a descriptor left open", run;
    if (close_failed) run.out.replace(at, strlen(left_open), "descriptors left open 0\n");
    return run;
}

// Beyond the same result: the flow ends with status 0 and sound state, and
// a failure says itself with an error line the run without a fault does not
// log (one it logs may be gone, the step that met it never reached).
Verdict judge(const FaultRun &run, const FaultRun &clean, const harness::Fault &) {
    if (run.code != 0)
        return {Verdict::Kind::kDefect,
                "flow ended with " + std::to_string(run.code) + ": " + run.err};
    if (!run.wrong.empty()) return {Verdict::Kind::kDefect, run.wrong + ":\n" + run.out};
    if (run.out == clean.out) return {};
    std::vector<std::string> clean_errors = lines_of(clean.out, "log E/");
    for (const std::string &line : lines_of(run.out, "log E/"))
        if (std::find(clean_errors.begin(), clean_errors.end(), line) == clean_errors.end())
            return {Verdict::Kind::kFailure, run.out};
    return {Verdict::Kind::kDefect, "other files written without an error logged:\n" + run.out};
}

// The flows: POWER_FAULT_FLOWS, the flow program's first words separated by
// blanks ("kernel" in the ARM guest), or both governors of the fake tree.
std::vector<std::string> flows() {
    std::istringstream words(harness::env_or("POWER_FAULT_FLOWS", "ondemand interactive"));
    std::vector<std::string> names;
    for (std::string word; words >> word;)
        names.push_back(word);
    return names;
}

// `calls_fail`: the stage makes system calls fail (a close among them).
std::vector<harness::FaultFlow> stage_flows(bool *kernel, bool calls_fail) {
    std::vector<harness::FaultFlow> stage;
    for (const std::string &governor : flows()) {
        *kernel = *kernel || governor == "kernel";
        harness::FaultFlow flow;
        flow.program = "power " + governor;
        flow.options.argv = {harness::env_or("POWER_FAULT_FLOW", "power_fault_flow"), governor};
        // One run at a time on the kernel's governor: each run starts it afresh.
        flow.workers = governor == "kernel" ? 1 : harness::kFaultWorkers;
        flow.run = [calls_fail](const harness::ChildOptions &options, const harness::Fault *fault) {
            return run_flow(options, calls_fail && fault != nullptr && fault->site.call == "close");
        };
        stage.push_back(flow);
    }
    return stage;
}

TEST(PowerFaultsTest, EveryCallFailingOnceIsSameOrClearFailure) {
    bool kernel = false;
    std::vector<harness::FaultFlow> stage = stage_flows(&kernel, true);
    // Each entry point call sits between two markers. The platform log's own
    // writes to standard error are the log library's business, not the
    // module's: a lost log line has nowhere to be reported.
    harness::TracedCalls traced{"getppid(", "getsid("};
    traced.skip = [](const harness::FaultSite &site) {
        return harness::starts_with(site.line, "write(2,");
    };
    harness::SyscallFaults calls(traced);
    std::string error;
    EXPECT_TRUE(
        harness::run_fault_stage(kernel ? "power-kernel" : "power", stage, calls, judge, &error))
        << error;
}

// The entry points allocate nothing: the recording run counts no allocation
// in their windows, and no run is made. Should one come, each is made to
// fail and judged as a failed call.
TEST(PowerFaultsTest, EntryPointsAllocateNothing) {
    bool kernel = false;
    std::vector<harness::FaultFlow> stage = stage_flows(&kernel, false);
    // The allocations counted are the entry points' own (the flow program
    // opens the allocator's window around each call).
    harness::AllocOptions windowed;
    windowed.windowed = true;
    harness::AllocFaults allocations(windowed);
    std::string error;
    EXPECT_TRUE(harness::run_fault_stage(kernel ? "power-kernel-alloc" : "power-alloc", stage,
                                         allocations, judge, &error))
        << error;
    ASSERT_EQ(allocations.counts().size(), stage.size());
    for (const auto &flow : allocations.counts())
        EXPECT_EQ(flow.second, 0) << flow.first << " allocates in its entry points";
}

} // namespace
