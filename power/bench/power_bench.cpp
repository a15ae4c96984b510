// The cost of a boost pulse once the boostpulse file is open, side by side
// with a bare write() of the same bytes to the same file, and of an ignored
// hint. Runs in the fake cpufreq tree; prints the ratio of the median CPU
// times at the end (the cost of a call, whatever else the machine runs), and
// the median of the ratios of rounds that time both back to back.

#include <fcntl.h>
#include <hardware/power.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cpufreq_sandbox.h"
#include "loaded_module.h"
#include "paired_ratio.h"

namespace {

std::unique_ptr<harness::LoadedModule> loaded; // for the program's life
power_module_t *module;
int bare_fd = -1;
void *const kData = reinterpret_cast<void *>(uintptr_t{500}); // "500"

void BM_BareWrite(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(write(bare_fd, "500", 3));
}

void BM_HintWithFileOpen(benchmark::State &state) {
    for (auto _ : state)
        module->powerHint(module, static_cast<power_hint_t>(4), kData);
}

void BM_IgnoredHint(benchmark::State &state) {
    for (auto _ : state)
        module->powerHint(module, static_cast<power_hint_t>(3), kData);
}

BENCHMARK(BM_BareWrite)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_HintWithFileOpen)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_IgnoredHint)->Repetitions(7)->ReportAggregatesOnly(true);

// Keeps the medians, to print the hint's cost against the bare write.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> medians;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs)
            if (run.aggregate_name == "median")
                medians[run.run_name.function_name] = run.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

// The processor time of `calls` calls of `call`, in ns a call.
template <typename Call> double cpu_ns_per_call(int calls, Call call) {
    timespec start, end;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    for (int i = 0; i < calls; ++i)
        call();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    return ((end.tv_sec - start.tv_sec) * 1e9 + (end.tv_nsec - start.tv_nsec)) / calls;
}

// Rounds of a bare write and a hint back to back: the hint's cost against
// the write's, as the median of the rounds' ratios.
harness::PairedRatio paired_hint_ratio(int rounds, int calls) {
    std::vector<double> bare, hint;
    for (int round = 0; round < rounds; ++round) {
        bare.push_back(
            cpu_ns_per_call(calls, [] { benchmark::DoNotOptimize(write(bare_fd, "500", 3)); }));
        hint.push_back(cpu_ns_per_call(
            calls, [] { module->powerHint(module, static_cast<power_hint_t>(4), kData); }));
    }
    return harness::paired_ratio(hint, bare);
}

bool set_up(const char *path) {
    std::string why;
    if (!cpufreq_sandbox::enter(&why)) {
        fprintf(stderr, "power benchmark skipped: %s\n", why.c_str());
        return false;
    }
    // Like a sysfs attribute, /dev/null takes each write at the same cost
    // whatever was written before; a tmpfs file would grow instead.
    cpufreq_sandbox::build_tree("ondemand\n");
    cpufreq_sandbox::replace_with_link(cpufreq_sandbox::attribute_path("ondemand/boostpulse"),
                                       "/dev/null");
    loaded = std::make_unique<harness::LoadedModule>(path);
    if (!loaded->ok()) {
        fprintf(stderr, "can't load %s\n", path);
        return false;
    }
    module = loaded->record<power_module_t>();
    module->powerHint(module, static_cast<power_hint_t>(2), nullptr); // opens the file
    bare_fd =
        open(cpufreq_sandbox::attribute_path("ondemand/boostpulse").c_str(), O_WRONLY | O_CLOEXEC);
    return bare_fd >= 0;
}

} // namespace

int main(int argc, char **argv) {
    // Side by side: the repetitions of the three benchmarks are interleaved.
    std::vector<char *> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (!set_up(argc > 1 ? argv[1] : POWER_MODULE_PATH)) return 1;
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double bare = reporter.medians["BM_BareWrite"];
    double hint = reporter.medians["BM_HintWithFileOpen"];
    if (bare > 0)
        printf(
            "\nhint 4 with the file open: %.1f ns, bare write: %.1f ns, ratio %.3f (goal <= 1.10)\n"
            "ignored hint: %.2f ns\n",
            hint, bare, hint / bare, reporter.medians["BM_IgnoredHint"]);
    printf("hint 4 / bare write, the median of 21 rounds' ratios (each round 20000 of each, "
           "back to back): %s (goal <= 1.10)\n",
           harness::ratio_text(paired_hint_ratio(21, 20000)).c_str());
    return 0;
}
