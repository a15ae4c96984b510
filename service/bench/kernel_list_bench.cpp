// "service list" over 1,000 services on the kernel Binder driver against a
// bare client making the same ioctl transactions, run side by side against
// one service manager; then one transaction's round trip on the driver and
// on the host socket. For the ARM guest, which has the driver.

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <binder/Parcel.h>
#include <utils/String16.h>

#include "kernel_transport.h"
#include "transport.h"

namespace {

constexpr uint32_t kInterfaceTransaction = 0x5f4e5446;

struct Timing {
    std::vector<double> wall_ms, cpu_ms, user_ms;
};

const char *env_or(const char *name, const char *fallback) {
    const char *value = getenv(name);
    return value != nullptr && value[0] != '\0' ? value : fallback;
}

double now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Starts the manager with `args` after the program; waits for its ready line.
pid_t start_manager(std::vector<std::string> args) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) abort();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(ready[1], 1);
        std::vector<char *> argv;
        for (std::string &arg : args)
            argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(ready[1]);
    char byte;
    if (read(ready[0], &byte, 1) != 1) {
        fprintf(stderr, "bench: the service manager did not start\n");
        exit(1);
    }
    close(ready[0]);
    return pid;
}

void stop(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// One run of `program list`, output to /dev/null; adds its wall and CPU time.
// `like_tool`: the bare client with the tool's references and line writes.
void run_list(const char *program, Timing *timing, bool like_tool = false) {
    double start = now_ms();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, 1);
        unsetenv("HOST_BINDER_SOCKET");
        if (like_tool) setenv("BARE_LIKE_TOOL", "1", 1);
        execl(program, "service", "list", nullptr);
        _exit(127);
    }
    int status = 0;
    rusage usage = {};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "bench: %s list failed (status %d)\n", program, status);
        exit(1);
    }
    timing->wall_ms.push_back(now_ms() - start);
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

// The mean time of one descriptor query on `transact`, in microseconds.
template <typename Call> double round_trip_us(int calls, Call transact) {
    android::Parcel request, reply;
    for (int i = 0; i < 100; ++i) // warm up
        transact(request, &reply);
    double start = now_ms();
    for (int i = 0; i < calls; ++i)
        if (transact(request, &reply) != android::OK) return -1;
    return (now_ms() - start) * 1e3 / calls;
}

void compare_round_trips(const std::string &manager_bin, int calls) {
    pid_t kernel = start_manager({manager_bin, "--kernel", "echo:d"});
    android::Transport *driver = android::kernel_transport();
    android::Parcel request, reply;
    request.writeString16(android::String16("echo"));
    android::sp<android::IBinder> echo;
    if (driver != nullptr && driver->transact(0, 1, request, &reply, 0) == android::OK)
        echo = driver->readService(reply);
    double kernel_us = echo == nullptr ? -1 : round_trip_us(calls, [&](auto &data, auto *out) {
        return echo->transact(kInterfaceTransaction, data, out, 0);
    });
    echo.clear();
    stop(kernel);
    std::string socket = "/tmp/kernel_list_bench.socket";
    pid_t host = start_manager({manager_bin, socket, "echo:d"});
    int32_t handle = 0;
    if (android::transport_connect(socket.c_str()) &&
        android::transport_transact(0, 1, request, &reply, 0) == android::OK)
        reply.readInt32(&handle);
    double socket_us = handle == 0 ? -1 : round_trip_us(calls, [&](auto &data, auto *out) {
        return android::transport_transact(static_cast<uint32_t>(handle), kInterfaceTransaction,
                                           data, out, 0);
    });
    android::transport_disconnect();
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
    pid_t manager = start_manager({manager_bin, "--kernel", "--services", list});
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
    int services = argc > 1 ? atoi(argv[1]) : 1000;
    int rounds = argc > 2 ? atoi(argv[2]) : 7;
    std::string manager_bin = env_or("SERVICEMANAGER_BIN", "bin/servicemanager");
    const char *tool = env_or("SERVICE_BIN", "bin/service");
    const char *bare = env_or("BARE_BIN", "tests/service_kernel_bare_list");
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
