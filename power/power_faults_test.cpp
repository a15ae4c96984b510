// The power module with each system call its entry points make failing once,
// with each error the call can return, under both governors of the fake tree
// or (in the ARM guest) the kernel's own ondemand governor. A run may end as
// without the fault, or as a clear failure: an error line logged, the lock
// free, the pulse descriptor sound, nothing left open. Anything else (a
// crash, a hang, a write lost without a word) is a defect. The matrix goes to
// $FAULTS_LOG_DIR.

#include <string.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "fault_injection.h"

namespace {

using harness::ChildOptions;
using harness::ChildResult;
using harness::Verdict;

std::vector<std::string> lines_of(const std::string &text, const char *prefix) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    return lines;
}

// A close made to fail under the tracer never reaches the kernel, which on
// Linux releases the descriptor whatever close returns: that one descriptor
// stays open because of the injection, not the module.
Verdict classify(const ChildResult &run, const ChildResult &clean,
                 const harness::SyscallSite &site) {
    if (run.code < 0) return {Verdict::Kind::kDefect, "hung past the bound"};
    if (run.code != 0)
        return {Verdict::Kind::kDefect,
                "flow ended with " + std::to_string(run.code) + ": " + run.err};
    for (const char *state : {"lock held", "pulse unsound"})
        if (run.out.find(state) != std::string::npos) return {Verdict::Kind::kDefect, state};
    const char *left_open =
        site.call == "close" ? "descriptors left open 1\n" : "descriptors left open 0\n";
    if (run.out.find(left_open) == std::string::npos)
        return {Verdict::Kind::kDefect, "a descriptor left open:\n" + run.out};
    std::string out = run.out;
    if (site.call == "close")
        out.replace(out.find(left_open), strlen(left_open), "descriptors left open 0\n");
    if (out == clean.out) return {};
    // A failure says itself: an error line the clean run does not log (one
    // it logs may be gone, the step that met it never reached).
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

TEST(PowerFaultsTest, EveryCallFailingOnceIsSameOrClearFailure) {
    harness::FaultMatrix matrix;
    bool kernel = false;
    for (const std::string &governor : flows()) {
        kernel = kernel || governor == "kernel";
        ChildOptions flow;
        flow.argv = {harness::env_or("POWER_FAULT_FLOW", "power_fault_flow"), governor};
        ChildResult clean = harness::run_child(flow, harness::kFaultRunBoundMs);
        ASSERT_EQ(clean.code, 0) << clean.err;
        std::vector<harness::SyscallSite> sites;
        std::string error;
        ASSERT_TRUE(harness::trace_sites(flow, "getppid(", "getsid(", &sites, &error)) << error;
        // The platform log's own writes to standard error are the log
        // library's business, not the module's: a lost log line has nowhere
        // to be reported.
        sites.erase(std::remove_if(sites.begin(), sites.end(),
                                   [](const harness::SyscallSite &site) {
                                       return site.line.rfind("write(2,", 0) == 0;
                                   }),
                    sites.end());
        ASSERT_FALSE(sites.empty());
        // One run at a time on the kernel's governor: each run starts it afresh.
        int workers = governor == "kernel" ? 1 : harness::kFaultWorkers;
        matrix.inject_each("power " + governor, sites, false, workers,
                           [&](const harness::SyscallSite &site, int code) {
                               return classify(
                                   harness::run_child(harness::with_fault(flow, site, code),
                                                      harness::kFaultRunBoundMs),
                                   clean, site);
                           });
    }
    EXPECT_TRUE(matrix.publish(kernel ? "power-kernel" : "power"));
    EXPECT_TRUE(matrix.defects().empty()) << matrix.defects().size() << " defects";
}

} // namespace
