// Test support: a stop signal delivered at each traced call, once or again
// and again. strace delivers the first as the call is entered (the call
// itself still made); a repeated one then comes from the test every so often
// until the program ends.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "syscall_faults.h"

namespace harness {

// `flow` with `signal` delivered as `site` is entered, its signal actions,
// the signal's delivery and the program's end traced to `trace_path`, each
// line with its time (-ttt).
ChildOptions with_signal(const ChildOptions &flow, const FaultSite &site, int signal,
                         const std::string &trace_path);
// Whether the traced run at `trace_path` had a handler of its own installed
// for `signal` (rt_sigaction with a handler address, not SIG_DFL or SIG_IGN)
// when the signal was delivered, or at its end when it never was.
bool handler_at_delivery(const std::string &trace_path, int signal);

// The symbolic name of a signal ("SIGTERM").
std::string signal_name(int signal);

// A stop signal that keeps coming, as from a held Ctrl-C or a supervisor
// that repeats itself: delivered at a call, then every `every_ms` until the
// program ends, for at most kRepeatWindowMs. A program that handles it and
// is still running `end_within_ms` after the first does not stop while
// signals come: a defect.
struct RepeatedSignal {
    int signal;
    int every_ms; // 0: once, as the call is entered
    int end_within_ms = kRepeatWindowMs;
};

// One signal fault: the signal, how often it came again (0: once), and what
// the run's own trace showed of it.
struct SignalFault {
    RepeatedSignal sent;
    bool delivered = false; // it reached the program
    bool handled = false;   // the program had a handler of its own for it then
    // From its sending (the traced call it was injected at entered), or its
    // first delivery when the trace lacks that call, to the program's end;
    // -1: not seen. A signal the program blocks reaches it only later.
    long took_ms = -1;
    // A wait (poll or ppoll) ran to its timeout after the signal was sent
    // and before it was delivered: the program slept its wait out with the
    // signal pending, whatever the machine's speed.
    bool slept_pending = false;
};

// Each of `signals` at each traced call that `calls` counts (rows "agent
// adapter poll SIGTERM"), and each of `repeated` from each call on (a row per
// flow and repeated signal, "agent adapter SIGTERM every 100 ms", with a note
// of the longest a program took to end after the first). The judge sees
// of(fault): the signal, and whether the program handled it; the run's own
// trace tells the latter, as the traced call's invocation number may fall
// elsewhere in a run than in the recording one (reads that find nothing
// yet).
class SignalFaults : public FaultInjector {
public:
    SignalFaults(TracedCalls calls, std::vector<int> signals, std::vector<RepeatedSignal> repeated)
        : calls_(std::move(calls)), signals_(std::move(signals)), repeated_(std::move(repeated)) {}
    bool plan(const FaultFlow &flow, const FlowRunner &run, std::vector<Fault> *faults,
              FaultMatrix *matrix, std::string *error) override;
    FaultRun inject(const FaultFlow &flow, const FlowRunner &run, Fault *fault) override;
    // A program that handles the repeated signal and outlives its
    // end_within_ms is a defect.
    bool settle(const FaultFlow &flow, const FaultRun &run, const Fault &fault,
                Verdict *verdict) const override;
    void sum_up(const FaultFlow &flow, const std::vector<Fault> &faults,
                const std::vector<FaultRun> &runs, FaultMatrix *matrix) const override;
    const SignalFault &of(const Fault &fault) const { return faults_[fault.detail]; }

private:
    TracedCalls calls_;
    std::vector<int> signals_;
    std::vector<RepeatedSignal> repeated_;
    std::vector<SignalFault> faults_; // by Fault::detail
};

} // namespace harness
