// Test support: the allocator of fail_alloc.c preloaded into a program under
// test, from the path in $FAIL_ALLOC: the allocations it makes fail, and
// what it reports of the run.
#pragma once

#include <string>
#include <vector>

#include "child_process.h"

namespace harness {

// Allocations failing in a row without end: a shortage that lasts.
constexpr long kLasting = -1;

// The allocations that fail in one run.
struct AllocFailure {
    long at = 0;    // the at-th counted allocation fails; 0: none, the run only counts
    long count = 1; // that many in a row from there; kLasting: every one
    // Further shortages of `count`, each from its own counted allocation on,
    // later than `at`: memory back between them.
    std::vector<long> then_at;
    // Only the allocations in the program's own windows count
    // (fail_alloc_window()), not all after main starts.
    bool windowed = false;
    // Only the allocations made while this function (a dynamic symbol) is on
    // the stack count; empty: every one.
    std::string in;
    // Counting starts once this file exists, which the test makes when the
    // run reaches the spot it means; empty: from the start.
    std::string armed_by;
};

// `options` with the allocator preloaded, `failure` made, and its report
// written to `report_path` as the run ends. The allocator's path is
// $FAIL_ALLOC; fail_alloc_path() says whether there is one.
ChildOptions with_alloc_failure(const ChildOptions &options, const AllocFailure &failure,
                                const std::string &report_path);
// $FAIL_ALLOC, or null when this build has no allocator to preload (the
// sanitizers bring their own).
const char *fail_alloc_path();

// What the allocator reported of one run. Frames are
// backtrace_symbols_fd() lines, innermost first.
struct AllocReport {
    long allocations = -1; // counted at the end; -1: the run ended without the count
    long live = -1;        // blocks not freed at the end (from the start); -1: not said
    long failed = 0;       // the first allocation made to fail; 0: the run never reached it
    long windows = 0;      // the program's windows opened
    int signal = 0;        // the fatal signal that ended the run; 0: none
    int exit_status = -1;  // the status the program gave _exit; -1: it did not call it
    std::vector<std::string> failed_frames, signal_frames, exit_frames; // failed: the first's
};

// Reads the report at `path`; false when there is none.
bool read_alloc_report(const std::string &path, AllocReport *report);

} // namespace harness
