// The fault stage: each flow of a deliverable run once as it is, then once
// for each fault that an injector makes in it, every run judged against the
// one without a fault; the verdicts make the stage's matrix (matrix.h). An
// injector is one class of faults (syscall_faults.h, alloc_faults.h,
// signal_faults.h): how a recording run finds its faults and how one run
// makes one. A flow brings how one of its runs is made; the judge, what a
// faulty run that ended unlike the clean one may come to.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "bounds.h"
#include "child_process.h"

namespace harness {

class FaultMatrix;

// Runs made at once (each mostly waits on its child); a run that ends past
// kFaultRunBoundMs (bounds.h) hung.
constexpr int kFaultWorkers = 4;
// How often a stage says how far it is, and looks again at what a run
// shows (tools/bounds.env).
constexpr int kFaultProgressS = VANTOR_BOUND_FAULT_PROGRESS_S;
constexpr int kFaultPollMs = VANTOR_BOUND_FAULT_POLL_MS;

// Where in a run a fault is made: a system call of the traced flow, or the
// allocator's entry that failed ("malloc").
struct FaultSite {
    std::string call; // its name, as strace spells it
    int when = 0;     // its invocation number in the whole process, from 1
    std::string line; // the traced line or the caller's frames, for reports
};

// One fault made in one run. What is particular to its class (the error
// returned, the signal sent, what the allocator reported) the injector
// keeps, under `detail`: an index of its own.
struct Fault {
    FaultSite site;
    std::string row;   // its row of the matrix ("agent adapter poll SIGTERM")
    std::string where; // its line in the lists of defects ("agent adapter: poll #3 ...")
    size_t detail = 0;
};

// How one run ended against what the flow allows.
struct Verdict {
    enum class Kind {
        kSame,    // as without the fault: the call was retried or did not matter
        kFailure, // a clear failure: the message and status prescribed or documented
        kDefect,  // a crash, a hang, a leak, lost or corrupted output reported as success...
        // A crash, stall or busy wait inside a library the program links, in
        // the library's own code, that the program cannot avoid: reported,
        // not held against it.
        kLibrary,
    };
    Kind kind = Kind::kSame;
    std::string detail; // for a defect or a failure: what was seen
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
    // What else the flow saw, for its judges: flags of the flow's own (an
    // enum of its test), and how many of the requests it made were answered
    // rightly. Not compared.
    unsigned facts = 0;
    int answered = 0;
    // The program's processor time and the run's wall time, in ms, when the
    // flow measured them; -1: not measured.
    long cpu_ms = -1, wall_ms = -1;
    // The stop signal the flow itself sent, as a user stops a program that
    // answered wrongly or outlived its peer; 0: none. A run it ended was
    // stopped, not crashed: its judge says what that comes to.
    int stopped_with = 0;
};

// Makes one run of a flow with `options` (the flow's own, or with an
// injector's tools in front); `fault` is the fault made, null for the runs
// without one and the recording ones.
using FlowRunner = std::function<FaultRun(const ChildOptions &options, const Fault *fault)>;

// One flow of a fault stage: a program run to its end, or driven while it
// runs, in which faults are made one run at a time. What an injector needs
// beyond it (where the traced calls that count are, which allocations
// count...) is the injector's own, given to it as it is made.
struct FaultFlow {
    std::string program;  // its rows in the matrix ("service list")
    ChildOptions options; // the flow without a fault
    int workers = kFaultWorkers;
    // Empty: run_child() within kFaultRunBoundMs.
    FlowRunner run;
};

// What a faulty run, that ended within the bound and unlike the run without
// a fault, comes to for its flow.
using FaultJudge =
    std::function<Verdict(const FaultRun &run, const FaultRun &clean, const Fault &fault)>;

// One class of faults. Its calls on one flow: plan() once, then inject() and
// settle() for each fault, from several threads at once, then sum_up().
class FaultInjector {
public:
    virtual ~FaultInjector() = default;
    // The faults to make in `flow`, each with its row and line, found by the
    // recording runs it makes with `run`; notes for above the matrix go to
    // `matrix`. False, with *error set, when it found none.
    virtual bool plan(const FaultFlow &flow, const FlowRunner &run, std::vector<Fault> *faults,
                      FaultMatrix *matrix, std::string *error) = 0;
    // One run of `flow` with `*fault` made; what the run showed of the fault
    // goes into it and the injector's detail of it.
    virtual FaultRun inject(const FaultFlow &flow, const FlowRunner &run, Fault *fault) = 0;
    // The class's own verdict on a run that ended within the bound, before
    // it is held to the run without a fault (a crash, a busy wait...); false
    // when it has none.
    virtual bool settle(const FaultFlow &, const FaultRun &, const Fault &, Verdict *) const {
        return false;
    }
    // A defect settled for a run (by settle(), or still running at the
    // bound) that the class knows for a library's own: made kLibrary, with
    // the reason.
    virtual void own_to_library(const FaultFlow &, const Fault &, Verdict *) const {}
    // What the class says of the flow's runs once all are made: notes for
    // above the matrix.
    virtual void sum_up(const FaultFlow &, const std::vector<Fault> &,
                        const std::vector<FaultRun> &, FaultMatrix *) const {}
    // Whether the matrix has a column for the libraries' faults.
    virtual bool library_column() const { return false; }
};

// The stage NAME: for each flow, a run without a fault (which must end with
// status 0, ready, nothing wrong), the injector's recording and faults, each
// faulty run judged: a defect when it was still running at the bound or the
// injector settles it so (a library's, when the injector owns it to one),
// the same when it ended as the run without a fault did (status, output,
// what went wrong), else what `judge` says. The matrix is published as
// faults-NAME.txt (FaultMatrix::publish()). False, with *error set, when a
// flow could not be recorded or run without a fault (nothing published
// then), when the matrix could not be written or when it holds a defect.
bool run_fault_stage(const std::string &name, const std::vector<FaultFlow> &flows,
                     FaultInjector &injector, const FaultJudge &judge, std::string *error);

// For injectors: whether a recording run ended as a run without a fault
// must (status 0, ready, nothing wrong), and how it ended ("status 1, never
// ready: ...").
bool sound(const FaultRun &run);
std::string described(const FaultRun &run);

// For injectors: a defect when a signal ended the run ("killed by signal
// 11"); false when none did, or the flow's own stop did.
bool killed_by_signal(const FaultRun &run, Verdict *verdict);

// Whether `text` starts with `prefix`.
bool starts_with(const std::string &text, const std::string &prefix);

// Runs job(i) for every i below `count`, on `workers` threads at once (the
// runs mostly wait on their child); returns when all are done. Says how many
// are done every kFaultProgressS or so, on standard output: a guest takes a
// test that says nothing for long for a hung one.
void run_parallel(size_t count, int workers, const std::function<void(size_t)> &job);

} // namespace harness
