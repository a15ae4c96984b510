// Test support: heap allocations made to fail on purpose, with the allocator
// of fail_alloc.c preloaded (fail_alloc.h). A recording run counts the
// allocations after start-up; then each fails alone, each with the next,
// and a shortage lasts from kLastingShortages points spread over the count.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fail_alloc.h"
#include "stage.h"

namespace harness {

constexpr int kLastingShortages = 8;
// A flow's count of allocations varies a little from run to run with its
// timing: it is taken this often, the least kept, and a run that did not
// reach its planned allocation is made again, this often at most; one that
// never does is a defect of the stage.
constexpr int kAllocTries = 3;

// A run under a lasting shortage that used the processor for more than
// kBusyShare of its wall time and kBusyAllowanceMs (where the flow measured
// both; a run that ends at once has spent its start-up, not waited) kept it
// busy: a defect.
constexpr double kBusyShare = 0.10;
constexpr long kBusyAllowanceMs = VANTOR_BOUND_FAULT_BUSY_ALLOWANCE_MS;

// A crash, stall or busy wait inside a library's own code that the program
// cannot avoid: known by a function in the crash's backtrace, or else in
// the failed allocation's ("dbus_bus_register"), with why it is the
// library's.
struct LibraryFault {
    std::string frame;
    std::string reason;
};

// Which allocations of a stage's flows count, and whose faults they are.
struct AllocOptions {
    // Only the allocations the program makes in its own windows count
    // (fail_alloc_window(), FAIL_ALLOC_WINDOWED), not all after main starts.
    bool windowed = false;
    // The crashes, stalls and busy waits that are a library's. One that
    // matches none of them is a defect.
    std::vector<LibraryFault> library_faults;
};

// One allocation fault: how many failed in a row, and what the allocator
// reported of the run.
struct AllocFault {
    long count = 1;     // kLasting: all from Fault::site.when
    AllocReport report; // the last run's
    int tries = 0;      // runs made for it (kAllocTries)
};

// Rows "agent adapter alloc ENOMEM", "... ENOMEM x2" and "... lasting", with
// a column for the libraries' faults and notes of each flow's count and the
// highest share of the processor a lasting shortage took. A run a signal
// ended (with the crash's frames, as the allocator caught them), or that was
// busy under a lasting shortage, is a defect.
class AllocFaults : public FaultInjector {
public:
    explicit AllocFaults(AllocOptions options = {}) : options_(std::move(options)) {}
    bool plan(const FaultFlow &flow, const FlowRunner &run, std::vector<Fault> *faults,
              FaultMatrix *matrix, std::string *error) override;
    FaultRun inject(const FaultFlow &flow, const FlowRunner &run, Fault *fault) override;
    bool settle(const FaultFlow &flow, const FaultRun &run, const Fault &fault,
                Verdict *verdict) const override;
    void own_to_library(const FaultFlow &flow, const Fault &fault, Verdict *verdict) const override;
    void sum_up(const FaultFlow &flow, const std::vector<Fault> &faults,
                const std::vector<FaultRun> &runs, FaultMatrix *matrix) const override;
    bool library_column() const override { return true; }
    // What `fault` was, and what the allocator reported of its run.
    const AllocFault &of(const Fault &fault) const { return faults_[fault.detail]; }
    // Each flow's count of allocations, by FaultFlow::program.
    const std::map<std::string, long> &counts() const { return counts_; }

private:
    AllocOptions options_;
    std::vector<AllocFault> faults_; // by Fault::detail
    std::map<std::string, long> counts_;
};

} // namespace harness
