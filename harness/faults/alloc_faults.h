// Test support: heap allocations made to fail on purpose, with the allocator
// of fail_alloc.c preloaded (fail_alloc.h). A recording run counts the
// allocations after start-up; then each fails alone, each with the next,
// and a shortage lasts from kLastingShortages points spread over the count.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "stage.h"

namespace harness {

constexpr int kLastingShortages = 8;

// A run under a lasting shortage that used the processor for more than
// kBusyShare of its wall time and kBusyAllowanceMs (where the flow measured
// both; a run that ends at once has spent its start-up, not waited) kept it
// busy: a defect.
constexpr double kBusyShare = 0.10;
constexpr long kBusyAllowanceMs = 200;

// Rows "agent adapter alloc ENOMEM", "... ENOMEM x2" and "... lasting", with
// a column for the libraries' faults and notes of each flow's count and the
// highest share of the processor a lasting shortage took. A run a signal
// ended, or that was busy under a lasting shortage, is a defect.
class AllocFaults : public FaultInjector {
public:
    // `allocations`, when given, gets each flow's count.
    explicit AllocFaults(std::map<std::string, long> *allocations = nullptr)
        : allocations_(allocations) {}
    bool plan(const FaultFlow &flow, const FlowRunner &run, std::vector<Fault> *faults,
              FaultMatrix *matrix, std::string *error) override;
    FaultRun inject(const FaultFlow &flow, const FlowRunner &run, Fault *fault) const override;
    bool settle(const FaultFlow &flow, const FaultRun &run, const Fault &fault,
                Verdict *verdict) const override;
    void sum_up(const FaultFlow &flow, const std::vector<Fault> &faults,
                const std::vector<FaultRun> &runs, FaultMatrix *matrix) const override;
    bool library_column() const override { return true; }

private:
    std::map<std::string, long> *allocations_;
};

} // namespace harness
