// Stop signals through strace (-e inject=CALL:signal=S:when=N), and a thread
// that repeats them at the traced program.

#include "signal_faults.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include "host_env.h"
#include "matrix.h"
#include "syscall_faults.h"

namespace harness {
namespace {

constexpr char kStrace[] = "/usr/bin/strace";

bool starts_with(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A line of a trace made with -ttt: its time in ms, and the line without it.
struct TracedLine {
    long ms = -1;
    std::string text;
};

TracedLine timed(const std::string &line) {
    size_t blank = line.find(' ');
    char *end = nullptr;
    double seconds = strtod(line.c_str(), &end);
    if (blank == std::string::npos || end != line.c_str() + blank) return {-1, line};
    return {static_cast<long>(seconds * 1000), line.substr(blank + 1)};
}

// When the trace at `path` first shows `signal` delivered, and when the
// traced program ended; -1 for what it does not show (yet).
void delivery_and_end(const std::string &path, int signal, long *delivered, long *ended) {
    const std::string delivery = "--- " + signal_name(signal) + " ";
    *delivered = *ended = -1;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        TracedLine traced = timed(line);
        if (*delivered < 0 && starts_with(traced.text, delivery)) *delivered = traced.ms;
        if (starts_with(traced.text, "+++ ")) *ended = traced.ms;
    }
}

// The child that the tracer with process id `tracer` started, once it has;
// 0 when none came within the bound of a run.
pid_t traced_child(pid_t tracer) {
    const std::string path =
        "/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children";
    for (long start = now_ms(); now_ms() - start < kFaultRunBoundMs;) {
        std::ifstream in(path);
        long child = 0;
        if (in >> child) return static_cast<pid_t>(child);
        if (!in.is_open() && errno == ENOENT) return 0;
        usleep(5000);
    }
    return 0;
}

// Repeats `repeat.signal` at the program that a run traces to `trace_path`:
// from its first delivery there, every `repeat.every_ms`, until the trace
// shows the end, for at most kRepeatWindowMs. `tracer_pid` is the read end of
// a pipe on which the tracer's process id comes (ChildOptions::before_exec).
void repeat_signal(int tracer_pid, const std::string &trace_path, RepeatedSignal repeat) {
    pollfd ready = {tracer_pid, POLLIN, 0};
    pid_t tracer = 0;
    if (poll(&ready, 1, kFaultRunBoundMs) <= 0 ||
        read(tracer_pid, &tracer, sizeof tracer) != static_cast<ssize_t>(sizeof tracer))
        return;
    pid_t program = traced_child(tracer);
    if (program == 0) return;
    long delivered = -1, ended = -1;
    const long start = now_ms();
    while (delivered < 0 && ended < 0 && now_ms() - start < kFaultRunBoundMs) {
        usleep(5000);
        delivery_and_end(trace_path, repeat.signal, &delivered, &ended);
    }
    const long first = now_ms();
    while (ended < 0 && delivered >= 0 && now_ms() - first < kRepeatWindowMs) {
        usleep(static_cast<useconds_t>(repeat.every_ms) * 1000);
        delivery_and_end(trace_path, repeat.signal, &delivered, &ended);
        if (ended < 0 && kill(program, repeat.signal) != 0) break;
    }
}

std::string repeat_name(const Fault &fault) {
    return signal_name(fault.signal) + " every " + std::to_string(fault.every_ms) + " ms";
}

} // namespace

std::string signal_name(int signal) {
    switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    case SIGKILL: return "SIGKILL";
    case SIGABRT: return "SIGABRT";
    case SIGSEGV: return "SIGSEGV";
    case SIGPIPE: return "SIGPIPE";
    default: return "signal " + std::to_string(signal);
    }
}

ChildOptions with_signal(const ChildOptions &flow, const SyscallSite &site, int signal,
                         const std::string &trace_path) {
    ChildOptions faulty = flow;
    std::string inject = "inject=" + site.call + ":signal=" + signal_name(signal) +
                         ":when=" + std::to_string(site.when);
    std::string traced = site.call == "rt_sigaction" ? site.call : site.call + ",rt_sigaction";
    // -q, not -qq: the program's end is traced too ("+++ exited with 0 +++").
    faulty.argv.insert(faulty.argv.begin(), {kStrace, "-q", "-ttt", "-o", trace_path, "-e",
                                             "trace=" + traced, "-e", inject});
    faulty.emulated = false;
    return faulty;
}

bool handler_at_delivery(const std::string &trace_path, int signal) {
    const std::string name = signal_name(signal);
    const std::string action = "rt_sigaction(" + name + ", {sa_handler=";
    const std::string delivery = "--- " + name + " ";
    std::ifstream in(trace_path);
    bool handled = false;
    for (std::string untimed; std::getline(in, untimed);) {
        const std::string line = timed(untimed).text;
        if (starts_with(line, delivery)) break;
        if (starts_with(line, action)) handled = starts_with(line.substr(action.size()), "0x");
    }
    return handled;
}

bool SignalFaults::plan(const FaultFlow &flow, const FlowRunner &run, std::vector<Fault> *faults,
                        FaultMatrix *, std::string *error) {
    auto each_signal = [&](const SyscallSite &site, std::vector<Fault> *out) {
        for (int signal : signals_) {
            out->push_back(fault_at(FaultClass::kSignal, flow, site, signal_name(signal)));
            out->back().signal = signal;
        }
        for (const RepeatedSignal &repeat : repeated_) {
            Fault fault;
            fault.kind = FaultClass::kSignal;
            fault.site = site;
            fault.signal = repeat.signal;
            fault.every_ms = repeat.every_ms;
            fault.end_within_ms = repeat.end_within_ms;
            fault.row = flow.program + " " + repeat_name(fault);
            fault.where = flow.program + ": from " + site.call + " #" + std::to_string(site.when) +
                          " " + repeat_name(fault) + " (" + site.line + ")";
            out->push_back(fault);
        }
    };
    return faults_at_traced_calls(flow, run, "calls to stop at", each_signal, faults, error);
}

FaultRun SignalFaults::inject(const FaultFlow &flow, const FlowRunner &run, Fault *fault) const {
    std::string trace = temporary_file("fault-signal");
    ChildOptions options = with_signal(flow.options, fault->site, fault->signal, trace);
    int tracer_pid[2] = {-1, -1};
    std::thread repeater;
    if (fault->every_ms > 0 && pipe2(tracer_pid, O_CLOEXEC) == 0) {
        const int out = tracer_pid[1];
        options.before_exec = [out] {
            pid_t self = getpid();
            return write(out, &self, sizeof self) == static_cast<ssize_t>(sizeof self);
        };
        repeater =
            std::thread(repeat_signal, tracer_pid[0], trace,
                        RepeatedSignal{fault->signal, fault->every_ms, fault->end_within_ms});
    }
    FaultRun faulty = run(options, fault);
    if (repeater.joinable()) repeater.join();
    for (int fd : tracer_pid)
        if (fd >= 0) close(fd);
    fault->handled = handler_at_delivery(trace, fault->signal);
    long delivered, ended;
    delivery_and_end(trace, fault->signal, &delivered, &ended);
    unlink(trace.c_str());
    fault->delivered = delivered >= 0;
    if (delivered >= 0 && ended >= 0) fault->took_ms = ended - delivered;
    return faulty;
}

bool SignalFaults::settle(const FaultFlow &, const FaultRun &, const Fault &fault,
                          Verdict *verdict) const {
    if (fault.every_ms == 0 || !fault.handled || !fault.delivered ||
        (fault.took_ms >= 0 && fault.took_ms < fault.end_within_ms))
        return false;
    *verdict = {Verdict::Kind::kDefect, "still running " + std::to_string(fault.end_within_ms) +
                                            " ms after the first of the signal every " +
                                            std::to_string(fault.every_ms) + " ms (ended after " +
                                            std::to_string(fault.took_ms) + " ms)"};
    return true;
}

void SignalFaults::sum_up(const FaultFlow &flow, const std::vector<Fault> &faults,
                          const std::vector<FaultRun> &, FaultMatrix *matrix) const {
    std::map<std::string, long> slowest;
    for (const Fault &fault : faults)
        if (fault.every_ms > 0) {
            long &took = slowest[repeat_name(fault)];
            took = std::max(took, fault.took_ms);
        }
    for (const auto &entry : slowest)
        matrix->note(flow.program + ", " + entry.first + ": ended at most " +
                     std::to_string(entry.second) + " ms after the first");
}

} // namespace harness
