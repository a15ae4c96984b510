// The one loop of every fault stage: the run without a fault, the
// injector's recording and faults side by side, the common checks, the
// flow's judge, the matrix.

#include "stage.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <time.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "host_env.h"
#include "matrix.h"

namespace harness {

// Takes each flow through a run without a fault, the injector's plan, an optional thinning and the
// faulty runs, judged on worker threads; the flow's rows are added on the calling thread once the
// workers are joined. The workers share the injector and three vectors sized beforehand; a job
// touches just the elements at its own index, so these take no lock. A verdict comes from the
// injector first, from comparison with the clean run next, and from the flow's judge last.
void run_parallel(size_t count, int workers, const std::function<void(size_t)> &job) {
    // Each increment hands out an index once, so no two threads get the same job, and a slow run
    // holds up just its own thread.
    std::atomic<size_t> next{0};
    std::mutex progress;
    size_t done = 0;
    time_t said = time(nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i)
        threads.emplace_back([&] {
            for (size_t at; (at = next++) < count;) {
                job(at);
                // Taken after the job, so that runs overlap; it covers `done`, `said` and the
                // printing.
                std::lock_guard<std::mutex> hold(progress);
                ++done;
                if (time(nullptr) - said < kFaultProgressS) continue;
                said = time(nullptr);
                printf("  %zu of %zu runs done\n", done, count);
                fflush(stdout);
            }
        });
    for (std::thread &thread : threads)
        thread.join();
}

std::string described(const FaultRun &run) {
    std::string text = "status " + std::to_string(run.code);
    if (!run.ready) text += ", never ready";
    if (!run.wrong.empty()) text += ", " + run.wrong;
    return text + ": " + run.err;
}

bool sound(const FaultRun &run) {
    return run.code == 0 && run.ready && run.wrong.empty();
}

// A program that the flow stopped with signal 15 ends with 143, and 143 - 128 = 15 equals
// stopped_with: no defect. Status 139 gives "killed by signal 11". On false, *verdict is left as
// it was.
bool killed_by_signal(const FaultRun &run, Verdict *verdict) {
    if (run.code < 128 || run.code - 128 == run.stopped_with) return false;
    *verdict = {Verdict::Kind::kDefect, "killed by signal " + std::to_string(run.code - 128)};
    return true;
}

bool starts_with(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

namespace {

// On the 64-bit ARM kernel the matrices take "-64", and "-64-armhf" for a
// 32-bit program there (through the kernel's compatibility layer), beside
// the 32-bit kernel's and the host's of the same name.
std::string machine_suffix() {
    utsname machine;
    if (uname(&machine) != 0 || strcmp(machine.machine, "aarch64") != 0) return "";
    // uname() tells the kernel's machine, the pointer size this test's own build: 4-byte pointers
    // on aarch64 give "-64-armhf".
    return sizeof(void *) == 8 ? "-64" : "-64-armhf";
}

// With FAULT_SAMPLE=N (an emulated machine's slow runs), the first fault
// of each row and every N-th after it: every row keeps its place in the
// matrix, and the note says so.
void sample(std::vector<Fault> *faults, FaultMatrix *matrix, const std::string &program) {
    // atol() makes 0 of text that is no number, which keeps all faults, as 1 does.
    const long every = atol(env_or("FAULT_SAMPLE", "1"));
    if (every <= 1) return;
    // Counted by row: with N = 3 a row of seven faults keeps its 1st, 4th and 7th, a row of two
    // its 1st. A kept fault's `detail` stays valid, as the injector's own list is not thinned.
    std::map<std::string, long> seen;
    std::vector<Fault> kept;
    for (Fault &fault : *faults)
        if (seen[fault.row]++ % every == 0) kept.push_back(std::move(fault));
    matrix->note(program + ": " + std::to_string(kept.size()) + " of " +
                 std::to_string(faults->size()) + " faults, every " + std::to_string(every) +
                 "th of each row (FAULT_SAMPLE)");
    *faults = std::move(kept);
}

FaultRun run_to_end(const ChildOptions &options) {
    ChildResult child = run_child(options, kFaultRunBoundMs);
    FaultRun run;
    run.code = child.code;
    run.out = child.out;
    run.err = child.err;
    return run;
}

// Output is compared byte for byte: one more line on standard error is enough to send a run to the
// judge.
bool same(const FaultRun &run, const FaultRun &clean) {
    return run.code == clean.code && run.out == clean.out && run.err == clean.err &&
           run.wrong == clean.wrong;
}

Verdict judged(const FaultFlow &flow, const FaultInjector &injector, const FaultRun &run,
               const FaultRun &clean, const Fault &fault, const FaultJudge &judge) {
    Verdict verdict;
    // A run still going at the bound has no exit status to settle, so the injector is asked only
    // whether the hang is a library's.
    bool settled = run.code < 0;
    if (settled)
        verdict = {Verdict::Kind::kDefect, "still running at the bound"};
    else
        settled = injector.settle(flow, run, fault, &verdict);
    if (settled) {
        if (verdict.kind == Verdict::Kind::kDefect) injector.own_to_library(flow, fault, &verdict);
        return verdict;
    }
    if (same(run, clean)) return {};
    return judge(run, clean, fault);
}

} // namespace

bool run_fault_stage(const std::string &name, const std::vector<FaultFlow> &flows,
                     FaultInjector &injector, const FaultJudge &judge, std::string *error) {
    FaultMatrix matrix(injector.library_column());
    for (const FaultFlow &flow : flows) {
        FlowRunner run = [&flow](const ChildOptions &options, const Fault *fault) {
            return flow.run ? flow.run(options, fault) : run_to_end(options);
        };
        FaultRun clean = run(flow.options, nullptr);
        if (!sound(clean))
            return *error = flow.program + ": without a fault, " + described(clean), false;
        std::vector<Fault> faults;
        if (!injector.plan(flow, run, &faults, &matrix, error)) {
            *error = flow.program + ": " + *error;
            return false;
        }
        sample(&faults, &matrix, flow.program);
        // Sized after sampling and before the threads start: growing a vector while they write to
        // it would move its elements.
        std::vector<FaultRun> runs(faults.size());
        std::vector<Verdict> verdicts(faults.size());
        run_parallel(faults.size(), flow.workers, [&](size_t i) {
            runs[i] = injector.inject(flow, run, &faults[i]);
            verdicts[i] = judged(flow, injector, runs[i], clean, faults[i], judge);
        });
        for (size_t i = 0; i < faults.size(); ++i)
            matrix.add_row(faults[i].row, faults[i].where, verdicts[i]);
        injector.sum_up(flow, faults, runs, &matrix);
    }
    const std::string published = name + machine_suffix();
    bool written = matrix.publish(published);
    // Drops what the caller's string held, since from here on an empty *error means success. A
    // failed write and defects can both be reported.
    error->clear();
    if (!written) *error = "faults-" + published + ".txt could not be written; ";
    if (!matrix.defects().empty()) *error += std::to_string(matrix.defects().size()) + " defects";
    return error->empty();
}

} // namespace harness
