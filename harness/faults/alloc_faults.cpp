// Allocations failing one by one, two in a row, and for good.

#include "alloc_faults.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>

#include "backtrace.h"
#include "host_env.h"
#include "matrix.h"

namespace harness {
namespace {

// A run under a lasting shortage that took this long waited for something;
// its share of the processor is the one reported.
constexpr long kWaitedMs = 1000;

std::string shape(long count) {
    return count == kLasting ? " lasting" : count > 1 ? " x" + std::to_string(count) : "";
}

} // namespace

bool AllocFaults::plan(const FaultFlow &flow, const FlowRunner &run, std::vector<Fault> *faults,
                       FaultMatrix *matrix, std::string *error) {
    if (fail_alloc_path() == nullptr)
        return *error = "FAIL_ALLOC names no allocator to preload", false;
    std::string path = temporary_file("fault-alloc");
    if (path.empty()) return *error = "mkstemp failed", false;
    AllocFailure none; // the run only counts
    none.windowed = flow.alloc_window;
    FaultRun counted = run(with_alloc_failure(flow.options, none, path), nullptr);
    AllocReport report;
    bool read = read_alloc_report(path, &report);
    unlink(path.c_str());
    if (!sound(counted)) return *error = "with the allocator, " + described(counted), false;
    if (!read || report.allocations < 0) return *error = "the allocator reported no count", false;
    if (flow.alloc_window && report.windows == 0)
        return *error = "no window of the allocator opened", false;
    const long total = report.allocations;
    if (allocations_ != nullptr) (*allocations_)[flow.program] = total;
    matrix->note(flow.program + ": " + std::to_string(total) +
                 (flow.alloc_window ? " allocations in its windows" : " allocations"));
    auto add = [&](long at, long count) {
        Fault fault;
        fault.kind = FaultClass::kAlloc;
        fault.site = {"malloc", static_cast<int>(at), ""};
        fault.count = count;
        fault.row = flow.program + " alloc ENOMEM" + shape(count);
        faults->push_back(fault);
    };
    // Each allocation failing alone, then with the next, then shortages
    // that last from points spread over the run.
    for (long count : {1L, 2L})
        for (long at = 1; at <= total; ++at)
            add(at, count);
    const long lasting = std::min<long>(kLastingShortages, total);
    for (long i = 0; i < lasting; ++i)
        add(1 + i * total / lasting, kLasting);
    return true;
}

FaultRun AllocFaults::inject(const FaultFlow &flow, const FlowRunner &run, Fault *fault) const {
    AllocFailure failure;
    failure.at = fault->site.when;
    failure.count = fault->count;
    failure.windowed = flow.alloc_window;
    std::string path = temporary_file("fault-alloc");
    FaultRun faulty = run(with_alloc_failure(flow.options, failure, path), fault);
    read_alloc_report(path, &fault->report);
    unlink(path.c_str());
    const std::vector<std::string> &frames = fault->report.failed_frames;
    std::string entry = allocator_entry(frames);
    if (!entry.empty()) fault->site.call = entry;
    fault->site.line = fault->report.failed == 0
                           ? std::string("not reached")
                           : joined(inner_frames(frames, 5, flow.options.argv[0]));
    fault->where = flow.program + ": " + fault->site.call + " #" +
                   std::to_string(fault->site.when) + shape(fault->count) + " (" +
                   fault->site.line + ")";
    return faulty;
}

bool AllocFaults::settle(const FaultFlow &flow, const FaultRun &run, const Fault &fault,
                         Verdict *verdict) const {
    if (killed_by_signal(flow, run, fault, verdict)) return true;
    if (fault.count != kLasting || run.cpu_ms < 0 || run.wall_ms <= 0 ||
        run.cpu_ms <= kBusyShare * run.wall_ms + kBusyAllowanceMs)
        return false;
    *verdict = {Verdict::Kind::kDefect,
                "busy under a lasting shortage: " + std::to_string(run.cpu_ms) +
                    " ms of processor in " + std::to_string(run.wall_ms) + " ms"};
    return true;
}

void AllocFaults::sum_up(const FaultFlow &flow, const std::vector<Fault> &faults,
                         const std::vector<FaultRun> &runs, FaultMatrix *matrix) const {
    // Of the runs that waited: one that ended at once spent its start-up.
    double busiest = 0;
    for (size_t i = 0; i < faults.size(); ++i)
        if (faults[i].count == kLasting && runs[i].cpu_ms >= 0 && runs[i].wall_ms >= kWaitedMs)
            busiest = std::max(busiest, static_cast<double>(runs[i].cpu_ms) / runs[i].wall_ms);
    if (busiest == 0) return;
    char line[160];
    snprintf(line, sizeof(line),
             "%s: under a lasting shortage, busy at most %.1f%% of a run that waited",
             flow.program.c_str(), 100 * busiest);
    matrix->note(line);
}

} // namespace harness
