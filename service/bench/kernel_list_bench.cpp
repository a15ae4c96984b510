// "service list" over 1,000 services on the kernel Binder driver against a
// bare client making the same ioctl transactions, run side by side against
// one service manager; then one transaction's round trip on the driver and
// on the host socket. For the ARM guest, which has the driver.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
    if (!manager->read_line(&line, 60000)) {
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
    options.unset_env = {"HOST_BINDER_SOCKET"};
    if (like_tool) options.set_env = {"BARE_LIKE_TOOL=1"};
    options.emulated = false;
    options.out = harness::Stream::kNull;
    options.err = harness::Stream::kInherit;
    harness::ChildProcess child(options);
    if (!child.wait(600000) || child.exit_code() != 0) {
        fprintf(stderr, "bench: %s list failed (%s)\n", program, child.status().c_str());
        exit(1);
    }
    timing->wall_ms.push_back(now_ms() - start);
    const rusage &usage = child.usage();
    double user = usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3;
    timing->user_ms.push_back(user);
    timing->cpu_ms.push_back(user + usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3);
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
    return child.read_line(&line, 600000) ? atof(line.c_str()) : -1;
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

// Runs the tool and the bare client alternately against a manager with
// `services` services; the first run of each only warms up.
void measure(const std::string &manager_bin, int services, int rounds, const char *tool,
             const char *bare, Timing *tool_times, Timing *bare_times, Timing *like_times) {
    std::string list = "/tmp/kernel_list_bench.services";
    FILE *file = fopen(list.c_str(), "we");
    for (int i = 0; i < services; ++i)
        fprintf(file, "service.%05d:org.example.IBench%d\n", i, i % 7);
    fclose(file);
    Manager manager = start_manager({manager_bin, "--kernel", "--services", list});
    Timing warm_up;
    run_list(tool, &warm_up);
    run_list(bare, &warm_up);
    for (int i = 0; i < rounds; ++i) {
        run_list(tool, tool_times);
        run_list(bare, bare_times);
        run_list(bare, like_times, true);
    }
    stop(manager);
    unlink(list.c_str());
}

void print_times(const char *name, const Timing &t) {
    printf("  %s: wall median %.1f ms, min %.1f ms; cpu median %.1f ms, user %.1f ms\n", name,
           median(t.wall_ms), minimum(t.wall_ms), median(t.cpu_ms), median(t.user_ms));
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "--round-trip") == 0) {
        printf("%f\n", round_trip_us(atoi(argv[2])));
        return 0;
    }
    int services = argc > 1 ? atoi(argv[1]) : 1000;
    int rounds = argc > 2 ? atoi(argv[2]) : 7;
    std::string manager_bin = harness::env_or("SERVICEMANAGER_BIN", "bin/servicemanager");
    const char *tool = harness::env_or("SERVICE_BIN", "bin/service");
    const char *bare = harness::env_or("BARE_BIN", "tests/service_kernel_bare_list");
    Timing tool_times, bare_times, like_times, tool_empty, bare_empty, like_empty;
    measure(manager_bin, services, rounds, tool, bare, &tool_times, &bare_times, &like_times);
    // 0 services: the cost of starting each program and reading an empty list.
    measure(manager_bin, 0, rounds, tool, bare, &tool_empty, &bare_empty, &like_empty);
    printf("service list, %d services on /dev/binder, %d rounds side by side\n", services, rounds);
    print_times("tool", tool_times);
    print_times("bare", bare_times);
    print_times("tool, 0 services", tool_empty);
    print_times("bare, 0 services", bare_empty);
    print_times("bare with the tool's references and line writes", like_times);
    // The bare client makes the same ioctl transactions when it also takes
    // the references the platform requires on each handle it uses, and
    // writes a line at a time as the tool's text stream does: that is the
    // yardstick. Without them it shows the floor of the raw transactions.
    printf("  tool / bare client making the same transactions (references on each handle, a "
           "write a line):\n    wall median %.3f, cpu median %.3f (goal: at most 1.10)\n",
           median(tool_times.wall_ms) / median(like_times.wall_ms),
           median(tool_times.cpu_ms) / median(like_times.cpu_ms));
    printf("  for orientation, tool / bare client with no references and buffered output:\n"
           "    wall median %.3f, wall min %.3f, cpu median %.3f; less each program's "
           "0-service run: wall %.3f\n",
           median(tool_times.wall_ms) / median(bare_times.wall_ms),
           minimum(tool_times.wall_ms) / minimum(bare_times.wall_ms),
           median(tool_times.cpu_ms) / median(bare_times.cpu_ms),
           (median(tool_times.wall_ms) - median(tool_empty.wall_ms)) /
               (median(bare_times.wall_ms) - median(bare_empty.wall_ms)));
    compare_round_trips(manager_bin, 2000);
    return 0;
}
