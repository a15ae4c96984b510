// Test support: system calls made to fail on purpose. A program's flow is
// traced once (strace) to learn which calls it makes after start-up; then
// each of those calls is made to fail once, with each error it can really
// return, one run per (call, error), and every run is classified.
// run_fault_stage() does all of it for a deliverable's flows, which bring only
// how one of their runs is made and what a faulty run may come to. Two more
// stages take the same flows: run_alloc_stage() makes each heap allocation
// after start-up fail once (the allocator of fail_alloc.c preloaded), and
// run_signal_stage() delivers a stop signal at each traced call.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bounds.h"
#include "child_process.h"

namespace harness {

// Runs made at once (each mostly waits on its child); a run that ends past
// kFaultRunBoundMs (bounds.h) hung.
constexpr int kFaultWorkers = 4;

// One system call of a traced flow.
struct SyscallSite {
    std::string call; // its name, as strace spells it
    int when = 0;     // its invocation number in the whole process, from 1
    std::string line; // the traced line, for reports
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
                std::vector<SyscallSite> *sites, std::string *error);

// The errors `call` can really return in these programs; empty for calls
// that do not fail in their use here (getpid, exit_group, ...). EAGAIN only
// when `nonblocking`.
std::vector<int> errors_for(const std::string &call, bool nonblocking);

// `flow` with the `site.when`-th call of `site.call` failing with `error`.
ChildOptions with_fault(const ChildOptions &flow, const SyscallSite &site, int error);

// How one run ended against what the flow allows.
struct Verdict {
    enum class Kind {
        kSame,    // as without the fault: the call was retried or did not matter
        kFailure, // a clear failure: the message and status prescribed or documented
        kDefect,  // a crash, a hang, a leak, lost or corrupted output reported as success...
        // A crash inside a library the program links, in the library's own
        // code, that the program cannot avoid: reported, not held against it.
        kLibrary,
    };
    Kind kind = Kind::kSame;
    std::string detail; // for a defect or a failure: what was seen
};

// The matrix program x call x error -> verdict counts, and each defect.
class FaultMatrix {
public:
    // `library_column`: a column, and a line each, for the library's crashes
    // (Verdict::Kind::kLibrary).
    explicit FaultMatrix(bool library_column = false) : library_column_(library_column) {}
    void add(const std::string &program, const SyscallSite &site, int error,
             const Verdict &verdict);
    // One run under `row` ("agent adapter alloc ENOMEM"); `where` names the
    // run in the lists of defects and library crashes.
    void add_row(const std::string &row, const std::string &where, const Verdict &verdict);
    // A line printed above the table ("power ondemand: 0 allocations").
    void note(const std::string &line) { notes_.push_back(line); }
    // Runs run_one(site, error) for each site and each error errors_for()
    // gives its call, `workers` at once, and adds each verdict under
    // `program`, in the sites' order.
    void inject_each(const std::string &program, const std::vector<SyscallSite> &sites,
                     bool nonblocking, int workers,
                     const std::function<Verdict(const SyscallSite &, int)> &run_one);
    int runs() const { return runs_; }
    // The defects, one line each: program, call site, error, what was seen.
    const std::vector<std::string> &defects() const { return defects_; }
    const std::vector<std::string> &library_crashes() const { return library_; }
    // The matrix as text: one row per program, call and error.
    std::string text() const;
    // Writes text() to `path`; false on failure.
    bool write(const std::string &path) const;
    // Prints text() and writes it to $FAULTS_LOG_DIR/faults-NAME.txt (the
    // current folder when unset); false when it could not be written.
    bool publish(const std::string &name) const;

private:
    struct Counts {
        int same = 0, failure = 0, defect = 0, library = 0;
    };
    bool library_column_;
    std::map<std::string, Counts> rows_; // "program call ERROR"
    std::vector<std::string> notes_;
    std::vector<std::string> defects_;
    std::vector<std::string> library_;
    int runs_ = 0;
};

// What one run of a flow came to.
struct FaultRun {
    int code = -1; // exit status, or 128 + the signal that ended it; -1: still running at the bound
    std::string out, err;
    // What the test saw go wrong while the flow ran or in the state it left
    // (a request answered wrongly or not at all, a lock left held...); empty:
    // nothing.
    std::string wrong;
    // Whether the program got as far as the flow drives it (a flow that makes
    // requests of it once it announced itself). Only the run without a fault
    // is held to it: a fault may well end the program before.
    bool ready = true;
    // What else the flow saw, for the judges that look at it (the calls its
    // peer received, the steps that were answered...); not compared.
    std::vector<std::string> events;
    // The program's processor time and the run's wall time, in ms, when the
    // flow measured them; -1: not measured.
    long cpu_ms = -1, wall_ms = -1;
};

// A crash, stall or busy wait inside a library's own code that the program
// cannot avoid: known by a function in the crash's backtrace, or else in
// the failed allocation's ("dbus_bus_register"), with why it is the
// library's. One that matches none of its flow's is a defect.
struct LibraryFault {
    std::string frame;
    std::string reason;
};

// One flow of a fault stage: a program run to its end, or driven while it
// runs, whose calls after start-up are made to fail one by one.
struct FaultFlow {
    std::string program;      // its rows in the matrix ("service list")
    ChildOptions options;     // the flow without a fault
    std::string begin, end;   // the calls made to fail: the trace's windows (read_sites())
    bool nonblocking = false; // its descriptors are non-blocking: EAGAIN too (errors_for())
    int workers = kFaultWorkers;
    // Makes one run of the flow with `options` (the flow's own, or with the
    // tracer or a fault in front); `fault` is the call made to fail, null for
    // the run without a fault and the traced one. Empty: run_child() within
    // kFaultRunBoundMs.
    std::function<FaultRun(const ChildOptions &options, const SyscallSite *fault)> run;
    // The traced calls not made to fail; empty: none.
    std::function<bool(const SyscallSite &)> skip;
    // The allocation stage counts only the allocations the program makes in
    // its own windows (fail_alloc_window(), FAIL_ALLOC_WINDOWED), not all
    // after main starts.
    bool alloc_window = false;
    // What the allocation stage lists as a library's (kLibrary).
    std::vector<LibraryFault> library_faults;
};

// What a faulty run that ended by itself, unlike the run without a fault,
// comes to for its flow.
using FaultJudge =
    std::function<Verdict(const FaultRun &run, const FaultRun &clean, const SyscallSite &site)>;

// The verdict on one faulty run: a defect when it was still running at the
// bound or a signal ended it, the same when it ended as the run without a
// fault did (status, output, what went wrong); else what `judge` says.
Verdict judge_run(const FaultRun &run, const FaultRun &clean, const SyscallSite &site,
                  const FaultJudge &judge);

// The fault stage: for each flow, a run without a fault (which must end with
// status 0, ready, nothing wrong), a traced run for the calls made after
// start-up, then one run per call and error each judged by judge_run(); the
// matrix is published as faults-NAME.txt (FaultMatrix::publish()). False,
// with *error set, when a flow could not be traced or run without a fault
// (nothing published then), when the matrix could not be written or when it
// holds a defect.
bool run_fault_stage(const std::string &name, const std::vector<FaultFlow> &flows,
                     const FaultJudge &judge, std::string *error);

// ---- Heap allocations made to fail: fail_alloc.c preloaded.

// What the preloaded allocator reported of one run (FAIL_ALLOC_REPORT).
// Frames are backtrace_symbols_fd() lines, innermost first.
struct AllocReport {
    long allocations = -1; // counted at the end; -1: the run ended without the count
    long failed = 0;       // the allocation made to fail; 0: the run never reached it
    long windows = 0;      // the program's windows opened (FAIL_ALLOC_WINDOWED)
    int signal = 0;        // the fatal signal that ended the run; 0: none
    int exit_status = -1;  // the status the program gave _exit; -1: it did not call it
    std::vector<std::string> failed_frames, signal_frames, exit_frames;
};

// `flow` with `library` preloaded, `count` allocations in a row failing from
// the `at`-th on (at 0: none; count kLasting: every one from then on) and
// the report written to `report`; `windowed`: only the allocations in the
// program's own windows count.
constexpr long kLasting = -1;
ChildOptions with_alloc_fault(const ChildOptions &flow, const std::string &library, long at,
                              const std::string &report, bool windowed, long count = 1);
// Reads the report at `path`; false when there is none.
bool read_alloc_report(const std::string &path, AllocReport *report);
// The frames below the allocator's own (its entries, its signal handler), at
// most `count`, each shortened: "libdbus-1.so.3(dbus_message_new+0x1c)", our
// own files' frames as "agent: function (file:line)" where addr2line knows
// them; the system libraries' unnamed frames left out. `program` is the
// program's path, for its frames (a backtrace names it as it was started).
std::vector<std::string> inner_frames(const std::vector<std::string> &frames, size_t count,
                                      const std::string &program);
// The allocations made to fail: one, several in a row, or a shortage that
// lasts.
struct AllocFault {
    long at = 0;
    long count = 1;    // kLasting: every one from `at` on
    std::string call;  // the allocator's entry ("malloc", "calloc"...)
    std::string where; // its callers, innermost first ("" when not reached)
    AllocReport report;
    // As a site for the system-call judges: call "malloc" (or the entry),
    // when `at`, line `where`.
    SyscallSite site() const { return {call, static_cast<int>(at), where}; }
};

// What a run with an allocation failing, that ended by itself unlike the
// run without a fault, comes to for its flow.
using AllocJudge =
    std::function<Verdict(const FaultRun &run, const FaultRun &clean, const AllocFault &fault)>;

// The verdict on one run with allocations failing: a defect when it was
// still running at the bound, a signal ended it, or it kept the processor
// busy under a lasting shortage (more than kBusyShare of its wall time and
// kBusyAllowanceMs, where the flow measured both; a run that ends at once
// has spent its start-up, not waited), unless it matches one of
// `library_faults` (kLibrary, with its reason); the same when it ended as
// the run without a fault; else what `judge` says. `program`: as for
// inner_frames().
constexpr double kBusyShare = 0.10;
constexpr long kBusyAllowanceMs = 200;
Verdict judge_alloc_run(const FaultRun &run, const FaultRun &clean, const AllocFault &fault,
                        const AllocJudge &judge, const std::string &program,
                        const std::vector<LibraryFault> &library_faults);

// The allocation stage: for each flow, a run without a fault, a recording
// run with the allocator preloaded (both sound) that counts the allocations
// after start-up, then one run per allocation, the N-th failing, N = 1 to
// the count; one per allocation with it and the next failing; and
// kLastingShortages runs, spread over the count, with every allocation
// failing from one on. Each is judged by judge_alloc_run(). The allocator is
// $FAIL_ALLOC. The matrix, three rows per flow ("agent adapter alloc
// ENOMEM", "... ENOMEM x2", "... lasting"), with the highest share of the
// processor a lasting shortage took, is published as faults-NAME.txt.
// `allocations`, when given, gets each flow's count. False, with *error set,
// as run_fault_stage(), and when a flow counting in its windows opened none.
constexpr int kLastingShortages = 8;
bool run_alloc_stage(const std::string &name, const std::vector<FaultFlow> &flows,
                     const AllocJudge &judge, std::string *error,
                     std::map<std::string, long> *allocations = nullptr);

// ---- A stop signal delivered at each call.

// `flow` with `signal` delivered as `site` is entered (the call itself still
// made), its signal actions, the signal's delivery and the program's end
// traced to `trace_path`, each line with its time (-ttt).
ChildOptions with_signal(const ChildOptions &flow, const SyscallSite &site, int signal,
                         const std::string &trace_path);
// Whether the traced run at `trace_path` had a handler of its own installed
// for `signal` (rt_sigaction with a handler address, not SIG_DFL or SIG_IGN)
// when the signal was delivered, or at its end when it never was.
bool handler_at_delivery(const std::string &trace_path, int signal);

// What a run that ended, with `signal` delivered at `site`, comes to;
// `handled`: as handler_at_delivery() says of the run. The traced call's
// invocation number may fall elsewhere in a run than in the recording one
// (reads that find nothing yet), so that run's own trace tells.
using SignalJudge = std::function<Verdict(const FaultRun &run, const FaultRun &clean,
                                          const SyscallSite &site, int signal, bool handled)>;

// A stop signal that keeps coming, as from a held Ctrl-C or a supervisor
// that repeats itself: delivered at a call, then every `every_ms` until the
// program ends, for at most kRepeatWindowMs. A program that handles it and
// is still running `end_within_ms` after the first does not stop while
// signals come: a defect.
struct RepeatedSignal {
    int signal;
    int every_ms;
    int end_within_ms = kRepeatWindowMs;
};

// The signal stage: for each flow, a run without a fault, a traced run for
// its calls after start-up (but those `skip` names), then one run per
// call and signal, and one per call and repeated signal: a defect when it
// was still running at the bound, else what `judge` says. The matrix ("agent
// adapter poll SIGTERM"; a row per flow and repeated signal, "agent adapter
// SIGTERM every 100 ms", with the longest a program took to end after the
// first) is published as faults-NAME.txt. False, with *error set, as
// run_fault_stage().
bool run_signal_stage(const std::string &name, const std::vector<FaultFlow> &flows,
                      const std::vector<int> &signals, const std::vector<RepeatedSignal> &repeated,
                      const SignalJudge &judge, std::string *error);

// The symbolic name of a signal ("SIGTERM").
std::string signal_name(int signal);

// Runs job(i) for every i below `count`, on `workers` threads at once (the
// runs mostly wait on their child); returns when all are done. Says how many
// are done every kProgressEveryS seconds or so, on standard output: a guest
// takes a test that says nothing for long for a hung one.
constexpr int kProgressEveryS = 10;
void run_parallel(size_t count, int workers, const std::function<void(size_t)> &job);

// The symbolic name of an errno value ("EINTR").
std::string errno_name(int error);

} // namespace harness
