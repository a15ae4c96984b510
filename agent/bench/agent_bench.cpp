// Speed and memory of the agent beside a bare libdbus program doing the same
// calls, on one private bus with one simulated daemon as the caller.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent_process.h"
#include "bluetooth_sim.h"
#include "paired_ratio.h"
#include "private_bus.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's samples in the order that pairs them for
// paired_ratio. With 15 samples it returns element 7, the eighth smallest; an even count would
// give the upper of the middle two. The vector must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The bus and simulated daemon that all the measurements share. Members are destroyed in reverse
// order, so the daemon goes before the bus it is connected to.
struct Bench {
    PrivateBus bus;
    std::unique_ptr<BluetoothSim> sim;
    std::string agent_bin, bare_bin;
    // How many programs have been started, of both kinds together, each of which registers once.
    size_t registrations = 0;

    // Starts one program and returns it once the daemon has its RegisterAgent.
    std::unique_ptr<AgentProcess> start(bool bare, const std::string &path, double *took_ms,
                                        SimCall *call) {
        // The agent gets its passkey here; the bare program has the same number, 1234, built in,
        // so both send the same reply.
        std::vector<std::string> args =
            bare ? std::vector<std::string>{path} : std::vector<std::string>{"-p", path, "1234"};
        // Taken before the process is created, so the figure includes launching the program.
        auto start = Clock::now();
        auto p = std::make_unique<AgentProcess>(args, bus.address(), bare ? bare_bin : agent_bin);
        // The count goes up with each start, so that the wait is for this program's registration
        // and not an earlier one's. Programs must therefore be started one at a time.
        if (!sim->wait_for_call("RegisterAgent", harness::kChildWaitMs, call, ++registrations))
            exit(1);
        if (took_ms != nullptr) *took_ms = ms_since(start);
        return p;
    }
};

void bench_start_up(Bench &b) {
    std::vector<double> agent, bare;
    // Each round runs both programs back to back, so that the two halves of a ratio see much the
    // same load.
    for (int i = 0; i < 15; i++) {
        double ms;
        // The returned process is not kept, so it is killed at the end of this statement and does
        // not run beside the next one.
        b.start(false, "/bench/a" + std::to_string(i), &ms, nullptr);
        agent.push_back(ms);
        b.start(true, "/bench/b" + std::to_string(i), &ms, nullptr);
        bare.push_back(ms);
    }
    // The goals here and below are only printed: missing one does not change the exit status.
    printf("start to RegisterAgent (median of 15): agent %.2f ms, bare %.2f ms\n"
           "  agent / bare, the median of each round's ratio: %s (goal <= 1.20)\n",
           median(agent), median(bare),
           harness::ratio_text(harness::paired_ratio(agent, bare)).c_str());
}

// CPU ticks and context switches (wake-ups) of a process, from /proc.
void process_activity(pid_t pid, long *ticks, long *switches) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE *f = fopen(path, "re");
    unsigned long utime = 0, stime = 0;
    if (f != nullptr) {
        // Skips 13 fields to reach utime and stime, the 14th and 15th. Skipped fields do not count
        // in the result, hence the 2. If the file cannot be opened or read, both stay 0.
        if (fscanf(f, "%*d %*s %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                   &stime) != 2)
            utime = stime = 0;
        fclose(f);
    }
    *ticks = long(utime + stime);
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    f = fopen(path, "re");
    *switches = 0;
    char line[128];
    long n;
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
        // The pattern must match from the start of the line, so this one does not also take the
        // nonvoluntary line.
        if (sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1) *switches += n;
        if (sscanf(line, "nonvoluntary_ctxt_switches: %ld", &n) == 1) *switches += n;
    }
    if (f != nullptr) fclose(f);
}

// Round trip of RequestPasskey, the two targets in alternating batches; the
// median batch stands for each, so a stray burst of other work on a small
// machine spoils one batch rather than the figure.
void bench_round_trip(Bench &b) {
    // Filled from each program's RegisterAgent call: the sender is the address to call, and the
    // first argument the object path it registered.
    SimCall agent_call, bare_call;
    auto agent = b.start(false, "/bench/agent", nullptr, &agent_call);
    auto bare = b.start(true, "/bench/bare", nullptr, &bare_call);
    std::vector<double> agent_us, bare_us;
    const int batches = 51, per_batch = 200;
    auto run = [&](const SimCall &who) {
        auto start = Clock::now();
        for (int i = 0; i < per_batch; i++)
            b.sim->call(who.sender, who.args[0], "org.quillet.Agent", "RequestPasskey",
                        [](sdbus::Message &m) { m << sdbus::ObjectPath("/dev/a"); });
        // The mean time of one call in microseconds: a batch of 200 that takes 20 ms gives 100.
        return ms_since(start) * 1000 / per_batch;
    };
    long agent_ticks0, bare_ticks0, agent_ticks1, bare_ticks1, switches;
    // Read once both programs have registered, so that most of their start-up stays out of the
    // time per request.
    process_activity(agent->pid(), &agent_ticks0, &switches);
    process_activity(bare->pid(), &bare_ticks0, &switches);
    for (int i = 0; i < batches; i++) {
        agent_us.push_back(run(agent_call));
        bare_us.push_back(run(bare_call));
    }
    process_activity(agent->pid(), &agent_ticks1, &switches);
    process_activity(bare->pid(), &bare_ticks1, &switches);
    printf("RequestPasskey round trip (median of %d batches of %d): agent %.1f us, bare %.1f us\n"
           "  agent / bare, the median of each pair of batches' ratio: %s (goal <= 1.10)\n",
           batches, per_batch, median(agent_us), median(bare_us),
           harness::ratio_text(harness::paired_ratio(agent_us, bare_us)).c_str());
    // The responders' own processor time, which the other processes on the
    // machine disturb far less than the round trip.
    double per_tick_us = 1e6 / sysconf(_SC_CLK_TCK), requests = double(batches) * per_batch;
    // With 100 ticks a second, a tick is 10,000 us; spread over 51 * 200 = 10,200 requests it
    // comes to about 1 us, which is the finest step this figure can show.
    double agent_cpu = (agent_ticks1 - agent_ticks0) * per_tick_us / requests;
    double bare_cpu = (bare_ticks1 - bare_ticks0) * per_tick_us / requests;
    printf("processor time per request: agent %.1f us, bare %.1f us, ratio %.2f\n", agent_cpu,
           bare_cpu, agent_cpu / bare_cpu);
    // The high-water mark covers the whole life of each process, start-up included.
    long agent_peak = agent->memory_kb("VmHWM"), bare_peak = bare->memory_kb("VmHWM");
    printf("peak resident memory: agent %ld kB, bare %ld kB, ratio %.2f (goal <= 1.10)\n",
           agent_peak, bare_peak, double(agent_peak) / bare_peak);
}

void bench_idle(Bench &b) {
    auto agent = b.start(false, "/bench/idle", nullptr, nullptr);
    // The daemon has the RegisterAgent call by now, but the agent may still be waiting for its
    // reply. A ping lets it get past that before the counting starts.
    b.sim->ping_agent();
    long ticks0, switches0, ticks1, switches1;
    // Long enough for the agent's 500 ms slices to show as wake-ups.
    constexpr unsigned kIdleS = 5;
    process_activity(agent->pid(), &ticks0, &switches0);
    sleep(kIdleS);
    process_activity(agent->pid(), &ticks1, &switches1);
    // Waking once per 500 ms slice makes 10 switches in 5 s, which is the goal of 2 a second.
    printf("idle for %u s: %.1f wake-ups a second (goal <= 2), %ld CPU ticks of 1/%ld s\n", kIdleS,
           (switches1 - switches0) / double(kIdleS), ticks1 - ticks0, sysconf(_SC_CLK_TCK));
}

void bench_stop(Bench &b) {
    // The signals land 0, 100, ... 400 ms into the agent's 500 ms slice.
    constexpr useconds_t kSignalStepUs = 100 * 1000;
    std::vector<double> took;
    for (int i = 0; i < 9; i++) {
        auto agent = b.start(false, "/bench/stop" + std::to_string(i), nullptr, nullptr);
        b.sim->ping_agent();
        // Nine runs use the offsets 0 to 400 ms and then 0 to 300 ms again. The clock starts after
        // this sleep, so the offset is not part of the result.
        usleep(kSignalStepUs * (i % 5));
        auto start = Clock::now();
        agent->signal(SIGTERM);
        agent->wait();
        took.push_back(ms_since(start));
    }
    printf("SIGTERM to exit, UnregisterAgent included (median of 9): %.1f ms, worst %.1f ms "
           "(goal: within one 500 ms slice)\n",
           median(took), *std::max_element(took.begin(), took.end()));
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s AGENT BARE-RESPONDER\n", argv[0]);
        return 2;
    }
    Bench b;
    if (!b.bus.ok()) {
        fprintf(stderr, "agent_bench: %s\n", b.bus.error().c_str());
        return 1;
    }
    b.sim = std::make_unique<BluetoothSim>(b.bus.address());
    // The programs call the daemon by its name as soon as they start, so the name must be owned
    // before the first one runs.
    b.sim->wait_for_ownership();
    b.agent_bin = argv[1];
    b.bare_bin = argv[2];
    bench_start_up(b);
    bench_round_trip(b);
    bench_idle(b);
    bench_stop(b);
    return 0;
}
