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
#include <vector>

#include "host_env.h"
#include "matrix.h"

namespace harness {
namespace {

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
        usleep(kFaultPollMs * 1000);
    }
    return 0;
}

// The trace at `path` from the call at `site` on, that call first: where the
// signal was sent, though a program that had it blocked gets it later.
// Empty when the trace does not show that call.
std::vector<TracedLine> from_sending(const std::string &path, const FaultSite &site) {
    const std::string call = site.call + "(";
    std::vector<TracedLine> lines;
    int seen = 0;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        TracedLine traced = timed(line);
        if (seen < site.when && (!starts_with(traced.text, call) || ++seen < site.when)) continue;
        lines.push_back(traced);
    }
    return lines;
}

// Whether a wait (poll, ppoll) among `lines` (from_sending()) timed out
// before `signal` was first delivered.
bool slept_pending(const std::vector<TracedLine> &lines, int signal) {
    const std::string delivery = "--- " + signal_name(signal) + " ";
    for (const TracedLine &line : lines) {
        if (starts_with(line.text, delivery)) return false;
        const bool wait = starts_with(line.text, "poll(") || starts_with(line.text, "ppoll(");
        if (wait && line.text.find(" = 0 (Timeout)") != std::string::npos) return true;
    }
    return false;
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
        usleep(kFaultPollMs * 1000);
        delivery_and_end(trace_path, repeat.signal, &delivered, &ended);
    }
    const long first = now_ms();
    while (ended < 0 && delivered >= 0 && now_ms() - first < kRepeatWindowMs) {
        usleep(static_cast<useconds_t>(repeat.every_ms) * 1000);
        delivery_and_end(trace_path, repeat.signal, &delivered, &ended);
        if (ended < 0 && kill(program, repeat.signal) != 0) break;
    }
}

std::string repeat_name(const RepeatedSignal &repeat) {
    return signal_name(repeat.signal) + " every " + std::to_string(repeat.every_ms) + " ms";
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

ChildOptions with_signal(const ChildOptions &flow, const FaultSite &site, int signal,
                         const std::string &trace_path) {
    std::string inject = "inject=" + site.call + ":signal=" + signal_name(signal) +
                         ":when=" + std::to_string(site.when);
    // The program's waits too ("?": a machine without poll has ppoll only).
    std::string traced = site.call == "rt_sigaction" ? site.call : site.call + ",rt_sigaction";
    for (const char *wait : {"poll", "ppoll"})
        if (site.call != wait) traced += std::string(",?") + wait;
    // -q, not -qq: the program's end is traced too ("+++ exited with 0 +++").
    return under_strace(flow,
                        {"-q", "-ttt", "-o", trace_path, "-e", "trace=" + traced, "-e", inject});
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
    auto each_signal = [&](const FaultSite &site, std::vector<Fault> *out) {
        auto add = [&](const Fault &fault, const RepeatedSignal &sent) {
            out->push_back(fault);
            out->back().detail = faults_.size();
            faults_.push_back({sent});
        };
        for (int signal : signals_)
            add(fault_at(flow, site, signal_name(signal)), {signal, 0});
        for (const RepeatedSignal &repeat : repeated_) {
            Fault fault;
            fault.site = site;
            fault.row = flow.program + " " + repeat_name(repeat);
            fault.where = flow.program + ": from " + site.call + " #" + std::to_string(site.when) +
                          " " + repeat_name(repeat) + " (" + site.line + ")";
            add(fault, repeat);
        }
    };
    return faults_at_traced_calls(flow, calls_, run, "calls to stop at", each_signal, faults,
                                  error);
}

FaultRun SignalFaults::inject(const FaultFlow &flow, const FlowRunner &run, Fault *fault) {
    SignalFault &made = faults_[fault->detail];
    const RepeatedSignal &sent = made.sent;
    std::string trace = temporary_file("fault-signal");
    ChildOptions options = with_signal(flow.options, fault->site, sent.signal, trace);
    int tracer_pid[2] = {-1, -1};
    std::thread repeater;
    if (sent.every_ms > 0 && pipe2(tracer_pid, O_CLOEXEC) == 0) {
        const int out = tracer_pid[1];
        options.before_exec = [out] {
            pid_t self = getpid();
            return write(out, &self, sizeof self) == static_cast<ssize_t>(sizeof self);
        };
        repeater = std::thread(repeat_signal, tracer_pid[0], trace, sent);
    }
    FaultRun faulty = run(options, fault);
    drop_strace_lines(&faulty);
    if (repeater.joinable()) repeater.join();
    for (int fd : tracer_pid)
        if (fd >= 0) close(fd);
    made.handled = handler_at_delivery(trace, sent.signal);
    long delivered, ended;
    delivery_and_end(trace, sent.signal, &delivered, &ended);
    const std::vector<TracedLine> sending = from_sending(trace, fault->site);
    const long injected = sending.empty() ? -1 : sending.front().ms;
    made.slept_pending = slept_pending(sending, sent.signal);
    unlink(trace.c_str());
    made.delivered = delivered >= 0;
    if (delivered >= 0 && ended >= 0) made.took_ms = ended - (injected >= 0 ? injected : delivered);
    return faulty;
}

bool SignalFaults::settle(const FaultFlow &, const FaultRun &, const Fault &fault,
                          Verdict *verdict) const {
    const SignalFault &made = of(fault);
    const RepeatedSignal &sent = made.sent;
    if (made.handled && made.slept_pending) {
        *verdict = {Verdict::Kind::kDefect,
                    "a wait ran to its timeout with " + signal_name(sent.signal) + " pending"};
        return true;
    }
    if (sent.every_ms == 0 || !made.handled || !made.delivered ||
        (made.took_ms >= 0 && made.took_ms < sent.end_within_ms))
        return false;
    *verdict = {Verdict::Kind::kDefect, "still running " + std::to_string(sent.end_within_ms) +
                                            " ms after the first of the signal every " +
                                            std::to_string(sent.every_ms) + " ms (ended after " +
                                            std::to_string(made.took_ms) + " ms)"};
    return true;
}

void SignalFaults::sum_up(const FaultFlow &flow, const std::vector<Fault> &faults,
                          const std::vector<FaultRun> &, FaultMatrix *matrix) const {
    std::map<std::string, long> slowest;
    for (const Fault &fault : faults) {
        const SignalFault &made = of(fault);
        if (made.sent.every_ms == 0) continue;
        long &took = slowest[repeat_name(made.sent)];
        took = std::max(took, made.took_ms);
    }
    for (const auto &entry : slowest)
        matrix->note(flow.program + ", " + entry.first + ": ended at most " +
                     std::to_string(entry.second) + " ms after the first");
}

} // namespace harness
