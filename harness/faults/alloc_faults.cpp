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
constexpr long kWaitedMs = VANTOR_BOUND_FAULT_WAITED_MS;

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
    // The runs only count. A flow's count varies a little with its timing:
    // the faults go up to the least of kAllocTries counts, which a run
    // seldom falls short of; one that does is made again (inject()).
    AllocFailure none;
    none.windowed = options_.windowed;
    long total = -1;
    for (int i = 0; i < kAllocTries; ++i) {
        FaultRun counted = run(with_alloc_failure(flow.options, none, path), nullptr);
        AllocReport report;
        bool read = read_alloc_report(path, &report);
        unlink(path.c_str());
        if (!sound(counted)) return *error = "with the allocator, " + described(counted), false;
        if (!read || report.allocations < 0)
            return *error = "the allocator reported no count", false;
        if (options_.windowed && report.windows == 0)
            return *error = "no window of the allocator opened", false;
        total = total < 0 ? report.allocations : std::min(total, report.allocations);
    }
    counts_[flow.program] = total;
    matrix->note(flow.program + ": " + std::to_string(total) +
                 (options_.windowed ? " allocations in its windows" : " allocations"));
    auto add = [&](long at, long count) {
        Fault fault;
        fault.site = {"malloc", static_cast<int>(at), ""};
        fault.row = flow.program + " alloc ENOMEM" + shape(count);
        fault.detail = faults_.size();
        faults->push_back(fault);
        faults_.push_back({count, AllocReport()});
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

FaultRun AllocFaults::inject(const FaultFlow &flow, const FlowRunner &run, Fault *fault) {
    AllocFault &made = faults_[fault->detail];
    AllocFailure failure;
    failure.at = fault->site.when;
    failure.count = made.count;
    failure.windowed = options_.windowed;
    std::string path = temporary_file("fault-alloc");
    FaultRun faulty;
    for (made.tries = 1;; ++made.tries) {
        faulty = run(with_alloc_failure(flow.options, failure, path), fault);
        read_alloc_report(path, &made.report);
        unlink(path.c_str());
        if (made.report.failed != 0 || made.tries == kAllocTries) break;
    }
    const std::vector<std::string> &frames = made.report.failed_frames;
    std::string entry = allocator_entry(frames);
    if (!entry.empty()) fault->site.call = entry;
    fault->site.line = made.report.failed == 0
                           ? std::string("not reached")
                           : joined(inner_frames(frames, 5, flow.options.argv[0]));
    fault->where = flow.program + ": " + fault->site.call + " #" +
                   std::to_string(fault->site.when) + shape(made.count) + " (" + fault->site.line +
                   ")";
    return faulty;
}

bool AllocFaults::settle(const FaultFlow &flow, const FaultRun &run, const Fault &fault,
                         Verdict *verdict) const {
    const AllocFault &made = of(fault);
    // A run without its fault proves nothing: "same" would hide an
    // allocator that fails nothing.
    if (made.report.failed == 0 && run.code >= 0 && run.code < 128) {
        *verdict = {Verdict::Kind::kDefect, "the planned fault was not made in " +
                                                std::to_string(made.tries) + " runs: allocation #" +
                                                std::to_string(fault.site.when) +
                                                " not reached (the last run made " +
                                                std::to_string(made.report.allocations) + ")"};
        return true;
    }
    // The allocator's handler reports a crash's frames, then lets the signal
    // end the run.
    if (killed_by_signal(run, verdict)) {
        if (!made.report.signal_frames.empty())
            verdict->detail += "; crash at " + joined(inner_frames(made.report.signal_frames, 10,
                                                                   flow.options.argv[0]));
        return true;
    }
    if (made.count != kLasting || run.cpu_ms < 0 || run.wall_ms <= 0 ||
        run.cpu_ms <= kBusyShare * run.wall_ms + kBusyAllowanceMs)
        return false;
    *verdict = {Verdict::Kind::kDefect,
                "busy under a lasting shortage: " + std::to_string(run.cpu_ms) +
                    " ms of processor in " + std::to_string(run.wall_ms) + " ms"};
    return true;
}

// The library's fault that the crash's backtrace holds a function of, or
// else the failed allocation's.
void AllocFaults::own_to_library(const FaultFlow &, const Fault &fault, Verdict *verdict) const {
    const AllocReport &report = of(fault).report;
    const std::vector<std::string> &frames =
        report.signal != 0 ? report.signal_frames : report.failed_frames;
    for (const LibraryFault &known : options_.library_faults)
        if (holds_function(frames, known.frame)) {
            *verdict = {Verdict::Kind::kLibrary, known.reason + ": " + verdict->detail};
            return;
        }
}

void AllocFaults::sum_up(const FaultFlow &flow, const std::vector<Fault> &faults,
                         const std::vector<FaultRun> &runs, FaultMatrix *matrix) const {
    // Of the runs that waited: one that ended at once spent its start-up.
    double busiest = 0;
    for (size_t i = 0; i < faults.size(); ++i)
        if (of(faults[i]).count == kLasting && runs[i].cpu_ms >= 0 && runs[i].wall_ms >= kWaitedMs)
            busiest = std::max(busiest, static_cast<double>(runs[i].cpu_ms) / runs[i].wall_ms);
    if (busiest == 0) return;
    char line[160];
    snprintf(line, sizeof(line),
             "%s: under a lasting shortage, busy at most %.1f%% of a run that waited",
             flow.program.c_str(), 100 * busiest);
    matrix->note(line);
}

} // namespace harness
