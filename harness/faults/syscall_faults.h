// Test support: system calls made to fail on purpose. A flow is traced once
// (strace) to learn which calls it makes after start-up; then each of them
// fails once, with each error it can really return, one run per call and
// error (strace -e inject).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "stage.h"

namespace harness {

// The tracer, for the injectors that work through it.
constexpr char kStrace[] = "/usr/bin/strace";

// `flow` run natively under strace with `args` before it. strace is named
// so, so that its own lines on the program's standard error begin
// "strace: " (a 64-bit strace warns so when it traces a 32-bit program),
// and drop_strace_lines() takes them out of the run's.
ChildOptions under_strace(const ChildOptions &flow, const std::vector<std::string> &args);
void drop_strace_lines(FaultRun *run);

// Which traced calls of a flow count, for the injectors that trace it: those
// in the trace's windows (read_sites()), but those it skips.
struct TracedCalls {
    std::string begin;
    std::string end = "";     // empty: to the end of the trace
    bool nonblocking = false; // its descriptors are non-blocking: EAGAIN too (errors_for())
    // The traced calls not made to fail or stopped at; empty: none.
    std::function<bool(const FaultSite &)> skip = nullptr;
};

// `flow` under strace, its trace written to `trace_path`; read_sites() then
// reads the trace.
ChildOptions with_trace(const ChildOptions &flow, const std::string &trace_path);
// The calls of the trace at `trace_path` from each line that starts with
// `begin` to the next that starts with `end` (empty: to the end), the `begin`
// line included. What the loader does before the first `begin` is left out,
// and so is what the flow does between windows. False, with *error set, when
// no line starts with `begin`.
bool read_sites(const std::string &trace_path, const std::string &begin, const std::string &end,
                std::vector<FaultSite> *sites, std::string *error);
// The faults at the calls of a recording run of `flow` (made with `run`,
// which must end sound) that `calls` counts: add(site, faults) appends a
// call's. `what` names the calls when there are none ("calls to fail") and
// in the line saying how many. False, with *error set, when there are none
// or the run failed.
using AddFaults = std::function<void(const FaultSite &site, std::vector<Fault> *faults)>;
bool faults_at_traced_calls(const FaultFlow &flow, const TracedCalls &calls, const FlowRunner &run,
                            const char *what, const AddFaults &add, std::vector<Fault> *faults,
                            std::string *error);

// A fault at the traced call `site` of `flow`, `what` naming it ("EIO",
// "SIGTERM"): its row "service list read EIO", its line "service list: read
// #3 EIO (the traced line)".
Fault fault_at(const FaultFlow &flow, const FaultSite &site, const std::string &what);

// The errors `call` can really return in these programs; empty for calls
// that do not fail in their use here (getpid, exit_group, ...). EAGAIN only
// when `nonblocking`.
std::vector<int> errors_for(const std::string &call, bool nonblocking);

// `flow` with the `site.when`-th call of `site.call` failing with `error`.
ChildOptions with_fault(const ChildOptions &flow, const FaultSite &site, int error);

// The symbolic name of an errno value ("EINTR").
std::string errno_name(int error);

// Each traced call that `calls` counts failing once with each of its errors:
// rows "service list read EIO". A run a signal ended is a defect.
class SyscallFaults : public FaultInjector {
public:
    explicit SyscallFaults(TracedCalls calls) : calls_(std::move(calls)) {}
    bool plan(const FaultFlow &flow, const FlowRunner &run, std::vector<Fault> *faults,
              FaultMatrix *matrix, std::string *error) override;
    FaultRun inject(const FaultFlow &flow, const FlowRunner &run, Fault *fault) override;
    bool settle(const FaultFlow &flow, const FaultRun &run, const Fault &fault,
                Verdict *verdict) const override;
    // The error `fault` made its call return.
    int error(const Fault &fault) const { return errors_[fault.detail]; }

private:
    TracedCalls calls_;
    std::vector<int> errors_; // each fault's, by Fault::detail
};

} // namespace harness
