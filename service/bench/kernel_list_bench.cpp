// "service list" over 1,000 services on the kernel Binder driver against a
// bare client making the same ioctl transactions, run side by side against
// one service manager, for this build's tool and, on a 64-bit kernel, the
// other ABI's tool beside it; then one transaction's round trip on the driver
// and on the host socket. For the ARM guests, which have the driver.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <utils/String16.h>

#include "child_process.h"
#include "host_env.h"
#include "paired_ratio.h"

namespace {

using Manager = std::unique_ptr<harness::ChildProcess>;

struct Timing {
    std::vector<double> wall_ms, cpu_ms, user_ms;
};

double now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Starts the manager with `args` after the program; waits for its ready line.
Manager start_manager(const std::vector<std::string> &args) {
    harness::ChildOptions options;
    options.argv = args;
    options.emulated = false;
    options.out = harness::Stream::kPipe;
    options.err = harness::Stream::kInherit;
    Manager manager(new harness::ChildProcess(options));
    std::string line;
    if (!manager->read_line(&line, harness::kChildWaitMs)) {
        fprintf(stderr, "bench: the service manager did not start\n");
        exit(1);
    }
    return manager;
}

void stop(const Manager &manager) {
    manager->signal(SIGTERM);
    manager->wait();
}

// One run of `program list`, output to /dev/null; adds its wall and CPU time.
// `like_tool`: the bare client with the tool's references and line writes.
void run_list(const char *program, Timing *timing, bool like_tool = false) {
    double start = now_ms();
    harness::ChildOptions options;
    options.argv = {program, "list"};
    options.name = "service";
    // As on the device, the loader finds the libraries without a search
    // path: each program's RUNPATH names its own build's. The guest's
    // LD_LIBRARY_PATH holds both ABIs' folders, and a program would first
    // look through the other ABI's.
    options.unset_env = {"HOST_BINDER_SOCKET", "LD_LIBRARY_PATH"};
    if (like_tool) options.set_env = {"BARE_LIKE_TOOL=1"};
    options.emulated = false;
    options.out = harness::Stream::kNull;
    options.err = harness::Stream::kInherit;
    harness::ChildProcess child(options);
    if (!child.wait(harness::kBenchRunMs) || child.exit_code() != 0) {
        fprintf(stderr, "bench: %s list failed (%s)\n", program, child.status().c_str());
        exit(1);
    }
    timing->wall_ms.push_back(now_ms() - start);
    const rusage &usage = child.usage();
    double user = usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3;
    timing->user_ms.push_back(user);
    timing->cpu_ms.push_back(user + usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3);
}

std::string machine() {
    utsname name;
    return uname(&name) == 0 ? name.machine : "?";
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double minimum(const std::vector<double> &values) {
    return *std::min_element(values.begin(), values.end());
}

// The mean time of one descriptor query to the service "echo" of this
// process's service manager, in microseconds; -1 when it is not reached.
double round_trip_us(int calls) {
    android::sp<android::IServiceManager> manager = android::defaultServiceManager();
    android::sp<android::IBinder> echo;
    if (manager != nullptr) echo = manager->checkService(android::String16("echo"));
    if (echo == nullptr) return -1;
    android::Parcel request, reply;
    for (int i = 0; i < 100; ++i) // warm up
        echo->transact(android::IBinder::INTERFACE_TRANSACTION, request, &reply, 0);
    double start = now_ms();
    for (int i = 0; i < calls; ++i)
        if (echo->transact(android::IBinder::INTERFACE_TRANSACTION, request, &reply, 0) !=
            android::OK)
            return -1;
    return (now_ms() - start) * 1e3 / calls;
}

// The process's manager stays on the transport it chose first, the driver
// here: the socket's round trip is measured by a child run of this program.
double socket_round_trip_us(const std::string &socket, int calls) {
    harness::ChildOptions options;
    options.argv = {"/proc/self/exe", "--round-trip", std::to_string(calls)};
    options.set_env = {"HOST_BINDER_SOCKET=" + socket};
    options.emulated = false;
    options.out = harness::Stream::kPipe;
    options.err = harness::Stream::kInherit;
    harness::ChildProcess child(options);
    std::string line;
    return child.read_line(&line, harness::kBenchRunMs) ? atof(line.c_str()) : -1;
}

void compare_round_trips(const std::string &manager_bin, int calls) {
    Manager kernel = start_manager({manager_bin, "--kernel", "echo:d"});
    unsetenv("HOST_BINDER_SOCKET");
    double kernel_us = round_trip_us(calls);
    stop(kernel);
    std::string socket = "/tmp/kernel_list_bench.socket";
    Manager host = start_manager({manager_bin, socket, "echo:d"});
    double socket_us = socket_round_trip_us(socket, calls);
    stop(host);
    printf("round trip, one descriptor query (mean of %d): kernel %.1f us, socket %.1f us\n", calls,
           kernel_us, socket_us);
}

// One tool under measure beside the bare client built for the same ABI.
struct Subject {
    std::string label, tool, bare;
    Timing tool_times, bare_times, like_times;
};

// Runs each subject's tool and bare client in turn, round after round, against
// one manager with `services` services; the first run of each only warms up.
void measure(const std::string &manager_bin, int services, int rounds,
             std::vector<Subject> *subjects) {
    std::string list = "/tmp/kernel_list_bench.services";
    FILE *file = fopen(list.c_str(), "we");
    for (int i = 0; i < services; ++i)
        fprintf(file, "service.%05d:org.example.IBench%d\n", i, i % 7);
    fclose(file);
    Manager manager = start_manager({manager_bin, "--kernel", "--services", list});
    Timing warm_up;
    for (Subject &s : *subjects) {
        run_list(s.tool.c_str(), &warm_up);
        run_list(s.bare.c_str(), &warm_up);
    }
    for (int i = 0; i < rounds; ++i) {
        // The tool and its yardstick run next to each other, first one then
        // the other: what the one before leaves behind (a warm cache, the
        // manager's pages) falls on each side as often.
        for (Subject &s : *subjects) {
            if (i % 2 == 0) {
                run_list(s.tool.c_str(), &s.tool_times);
                run_list(s.bare.c_str(), &s.like_times, true);
            } else {
                run_list(s.bare.c_str(), &s.like_times, true);
                run_list(s.tool.c_str(), &s.tool_times);
            }
            run_list(s.bare.c_str(), &s.bare_times);
        }
        // A line a round: the guest takes a silent bench for a hung one.
        fprintf(stderr, "bench: %d services, round %d of %d\n", services, i + 1, rounds);
    }
    stop(manager);
    unlink(list.c_str());
}

void print_times(const char *name, const Timing &t) {
    printf("  %s: wall median %.1f ms, min %.1f ms; cpu median %.1f ms, user %.1f ms\n", name,
           median(t.wall_ms), minimum(t.wall_ms), median(t.cpu_ms), median(t.user_ms));
}

void report(const Subject &s, const Subject &empty) {
    printf("%s:\n", s.label.c_str());
    print_times("tool", s.tool_times);
    print_times("bare", s.bare_times);
    print_times("tool, 0 services", empty.tool_times);
    print_times("bare, 0 services", empty.bare_times);
    print_times("bare with the tool's references and line writes", s.like_times);
    // The bare client makes the same ioctl transactions when it also takes
    // the references the platform requires on each handle it uses, and
    // writes a line at a time as the tool's text stream does: that is the
    // yardstick. Without them it shows the floor of the raw transactions.
    printf("  tool / bare client making the same transactions (references on each handle, a "
           "write a line), the median of each round's ratio:\n    wall %s, cpu %s (goals: at "
           "most 1.05 and 1.10)\n",
           harness::ratio_text(harness::paired_ratio(s.tool_times.wall_ms, s.like_times.wall_ms))
               .c_str(),
           harness::ratio_text(harness::paired_ratio(s.tool_times.cpu_ms, s.like_times.cpu_ms))
               .c_str());
    printf("    of the programs' own medians: wall %.3f, cpu %.3f\n",
           median(s.tool_times.wall_ms) / median(s.like_times.wall_ms),
           median(s.tool_times.cpu_ms) / median(s.like_times.cpu_ms));
    printf("  for orientation, tool / bare client with no references and buffered output:\n"
           "    wall median %.3f, wall min %.3f, cpu median %.3f; less each program's "
           "0-service run: wall %.3f\n",
           median(s.tool_times.wall_ms) / median(s.bare_times.wall_ms),
           minimum(s.tool_times.wall_ms) / minimum(s.bare_times.wall_ms),
           median(s.tool_times.cpu_ms) / median(s.bare_times.cpu_ms),
           (median(s.tool_times.wall_ms) - median(empty.tool_times.wall_ms)) /
               (median(s.bare_times.wall_ms) - median(empty.bare_times.wall_ms)));
}

// The subjects: this build's tool and bare client (SERVICE_BIN, BARE_BIN),
// then, from BENCH_ALSO ("LABEL:TOOL:BARE", e.g. the other ABI's build),
// one more.
std::vector<Subject> subjects() {
    std::vector<Subject> list(1);
    list[0].label = sizeof(void *) == 8 ? "64-bit tool" : "32-bit tool";
    list[0].tool = harness::env_or("SERVICE_BIN", "bin/service");
    list[0].bare = harness::env_or("BARE_BIN", "tests/service_kernel_bare_list");
    std::string also = harness::env_or("BENCH_ALSO", "");
    size_t first = also.find(':'), second = also.find(':', first + 1);
    if (second == std::string::npos) return list;
    list.emplace_back();
    list[1].label = also.substr(0, first);
    list[1].tool = also.substr(first + 1, second - first - 1);
    list[1].bare = also.substr(second + 1);
    return list;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "--round-trip") == 0) {
        printf("%f\n", round_trip_us(atoi(argv[2])));
        return 0;
    }
    int services = argc > 1 ? atoi(argv[1]) : 1000;
    int rounds = argc > 2 ? atoi(argv[2]) : 21;
    std::string manager_bin = harness::env_or("SERVICEMANAGER_BIN", "bin/servicemanager");
    std::vector<Subject> full = subjects(), empty = subjects();
    measure(manager_bin, services, rounds, &full);
    // 0 services: the cost of starting each program and reading an empty list.
    measure(manager_bin, 0, rounds, &empty);
    printf("service list, %d services on /dev/binder (uname -m: %s), %d rounds side by side\n",
           services, machine().c_str(), rounds);
    for (size_t i = 0; i < full.size(); ++i)
        report(full[i], empty[i]);
    compare_round_trips(manager_bin, 2000);
    return 0;
}
