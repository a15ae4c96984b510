// "service list" over 1,000 and 10,000 services against a bare client making
// the same transactions, side by side against the same host service manager.
// Prints the figures and the two ratios that the tool is held to.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "paired_ratio.h"

namespace {

struct Manager {
    std::unique_ptr<harness::ChildProcess> process;
    std::string socket;
};

std::string folder;
std::map<int, Manager> managers; // by number of services

// Starts a service manager with `count` services from a file; waits until it listens.
Manager start_manager(int count) {
    std::string list = folder + "/services" + std::to_string(count);
    FILE *file = fopen(list.c_str(), "we");
    for (int i = 0; i < count; ++i)
        fprintf(file, "service.%05d:org.example.IBench%d\n", i, i % 7);
    fclose(file);
    Manager manager;
    manager.socket = folder + "/binder" + std::to_string(count);
    harness::ChildOptions options;
    options.argv = {SERVICEMANAGER_BIN, "--services", list, manager.socket};
    options.name = "servicemanager";
    options.emulated = false; // every program here is a host build's
    options.out = harness::Stream::kPipe;
    options.err = harness::Stream::kInherit;
    manager.process.reset(new harness::ChildProcess(options));
    std::string line;
    if (!manager.process->read_line(&line, harness::kChildWaitMs)) abort();
    return manager;
}

// One run of `program list` with standard output on /dev/null; returns the
// processor time the run took, in seconds, and its wall time in *wall_ms.
double run_list(const char *program, const std::string &socket, double *wall_ms = nullptr) {
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    harness::ChildOptions options;
    options.argv = {program, "list"};
    options.name = "service";
    options.set_env = {"HOST_BINDER_SOCKET=" + socket};
    options.emulated = false;
    options.out = harness::Stream::kNull;
    options.err = harness::Stream::kInherit;
    harness::ChildProcess child(options);
    if (!child.wait(harness::kBenchRunMs) || child.exit_code() != 0) abort();
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (wall_ms != nullptr)
        *wall_ms = (end.tv_sec - start.tv_sec) * 1e3 + (end.tv_nsec - start.tv_nsec) / 1e6;
    const rusage &usage = child.usage();
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_List(benchmark::State &state, const char *program) {
    const Manager &manager = managers[static_cast<int>(state.range(0))];
    double cpu = 0;
    for (auto _ : state)
        cpu += run_list(program, manager.socket);
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["client_cpu_ms"] =
        benchmark::Counter(cpu * 1e3, benchmark::Counter::kAvgIterations);
}

// Keeps the medians of the repetitions, by benchmark name, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs)
            if (run.aggregate_name == "median" || run.aggregate_name == "min") {
                std::string key = run.aggregate_name;
                wall[key][run.run_name.str()] = run.GetAdjustedRealTime();
                cpu[key][run.run_name.str()] = run.counters.at("client_cpu_ms");
            }
    }
    std::map<std::string, std::map<std::string, double>> wall, cpu; // by aggregate, name
};

double minimum(const std::vector<double> &values) {
    return *std::min_element(values.begin(), values.end());
}

void print_ratios(const char *what, std::map<std::string, double> &t) {
    auto at = [&t](const char *name, int count) {
        return t[std::string(name) + "/" + std::to_string(count) + "/real_time"];
    };
    double tool = at("service_list", 10000), bare = at("bare_list", 10000);
    double small = at("service_list", 1000), none = at("service_list", 0);
    if (tool == 0 || bare == 0 || small == 0) return; // a filter left some out
    printf("%s: tool / bare client, 10000 services: %.3f (at most 1.10)\n", what, tool / bare);
    printf("%s: tool, 10000 / 1000 services: %.2f (8.5 to 11.5)", what, tool / small);
    if (none > 0 && small > none)
        printf("; less the 0-service run: %.2f", (tool - none) / (small - none));
    printf("\n");
}

// Rounds of the tool and the bare client back to back over 10,000 services:
// the medians of the rounds' ratios, wall and processor time.
void print_paired_ratios(int rounds) {
    std::vector<double> tool_wall, bare_wall, tool_cpu, bare_cpu;
    const std::string &socket = managers[10000].socket;
    for (int round = 0; round < rounds; ++round) {
        double wall;
        tool_cpu.push_back(run_list(SERVICE_BIN, socket, &wall));
        tool_wall.push_back(wall);
        bare_cpu.push_back(run_list(BARE_BIN, socket, &wall));
        bare_wall.push_back(wall);
    }
    printf("tool / bare client, 10000 services, the median of %d rounds' ratios (both back to "
           "back in each): wall %s, client processor time %s (at most 1.10)\n",
           rounds, harness::ratio_text(harness::paired_ratio(tool_wall, bare_wall)).c_str(),
           harness::ratio_text(harness::paired_ratio(tool_cpu, bare_cpu)).c_str());
}

} // namespace

int main(int argc, char **argv) {
    char pattern[] = "/tmp/service_bench.XXXXXX";
    folder = mkdtemp(pattern);
    for (int count : {0, 1000, 10000})
        managers[count] = start_manager(count);
    // 0 services: the cost of starting a process and reading an empty list.
    for (int count : {10000, 1000, 0}) {
        const std::pair<const char *, const char *> programs[] = {{"bare_list", BARE_BIN},
                                                                  {"service_list", SERVICE_BIN}};
        for (const auto &program : programs)
            benchmark::RegisterBenchmark(program.first, BM_List, program.second)
                ->Arg(count)
                ->UseRealTime()
                ->ComputeStatistics("min", minimum);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_paired_ratios(21);
    for (auto &entry : managers) {
        entry.second.process->signal(SIGTERM);
        entry.second.process->wait();
        unlink((folder + "/services" + std::to_string(entry.first)).c_str());
    }
    rmdir(folder.c_str());
    printf("\n");
    print_ratios("wall time, medians", reporter.wall["median"]);
    print_ratios("wall time, minimums", reporter.wall["min"]);
    print_ratios("client processor time, medians", reporter.cpu["median"]);
    return 0;
}
