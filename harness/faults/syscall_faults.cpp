// Fault injection through strace: a recording run, then one run per call
// site and error with `-e inject=CALL:error=E:when=N`.

#include "syscall_faults.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "host_env.h"

namespace harness {
namespace {

// Finds the system calls of a flow in a strace recording, then makes the flow again with one of
// those calls failing in each run. plan() turns each recorded site into one fault per error the
// table lists for its call, and keeps the error number in errors_ under the fault's `detail`.
// inject() turns site and error back into strace arguments and cleans the run's standard error for
// the comparison with the clean run. The recording half takes a callback that makes the faults, so
// it does not depend on what is injected.
struct Named {
    int value;
    const char *name;
};

// Holds every code that errors_for() can return. An error added to call_table() belongs here too,
// or its matrix row shows a bare number.
constexpr Named kErrors[] = {
    {EINTR, "EINTR"},   {EAGAIN, "EAGAIN"},         {EIO, "EIO"},
    {ENOMEM, "ENOMEM"}, {ENOSPC, "ENOSPC"},         {EPIPE, "EPIPE"},
    {EBADF, "EBADF"},   {EMFILE, "EMFILE"},         {EFAULT, "EFAULT"},
    {EINVAL, "EINVAL"}, {EACCES, "EACCES"},         {ENOENT, "ENOENT"},
    {ENFILE, "ENFILE"}, {ECONNRESET, "ECONNRESET"}, {ECONNREFUSED, "ECONNREFUSED"},
};

// What each call can return in the ways these programs use it. A call not
// listed does not fail in that use (getpid, exit_group, rt_sigreturn...);
// brk never returns an error number (a refused brk returns the old break,
// and malloc goes on with mmap), so it is not listed either. The 32-bit ARM
// spellings (mmap2, fstat64, _llseek, send, recv) are listed beside the
// 64-bit ones.
struct CallErrors {
    const char *call;
    std::vector<int> errors;
    // Stays false where the list has EAGAIN already (connect, ioctl), or errors_for() would return
    // it twice.
    bool may_block; // EAGAIN on a non-blocking descriptor
};

const std::vector<CallErrors> &call_table() {
    static const std::vector<CallErrors> table = {
        {"read", {EINTR, EIO}, true},
        {"pread64", {EINTR, EIO}, false},
        {"write", {EINTR, EIO, ENOSPC, EPIPE}, true},
        {"writev", {EINTR, EIO, ENOSPC, EPIPE}, true},
        {"sendmsg", {EINTR, ENOMEM, EPIPE, ECONNRESET}, true},
        {"sendto", {EINTR, ENOMEM, EPIPE, ECONNRESET}, true},
        {"send", {EINTR, ENOMEM, EPIPE, ECONNRESET}, true},
        {"recvmsg", {EINTR, ENOMEM, ECONNRESET}, true},
        {"recvfrom", {EINTR, ENOMEM, ECONNRESET}, true},
        {"recv", {EINTR, ENOMEM, ECONNRESET}, true},
        {"socket", {ENOMEM, EMFILE}, false},
        {"connect", {EINTR, ECONNREFUSED, EAGAIN}, false},
        {"openat", {EINTR, EIO, ENOMEM, EMFILE, EACCES}, false},
        {"close", {EINTR, EIO}, false},
        {"poll", {EINTR, ENOMEM}, false},
        {"ppoll", {EINTR, ENOMEM}, false},
        {"ioctl", {EINTR, EAGAIN, ENOMEM, EFAULT, EINVAL}, false},
        {"fstat", {EIO, ENOMEM}, false},
        {"newfstatat", {EIO, ENOMEM}, false},
        {"fstat64", {EIO, ENOMEM}, false},
        {"fstatat64", {EIO, ENOMEM}, false},
        {"statx", {EIO, ENOMEM}, false},
        {"lseek", {EINVAL}, false},
        {"_llseek", {EINVAL}, false},
        {"mmap", {ENOMEM}, false},
        {"mmap2", {ENOMEM}, false},
        {"getdents64", {EIO}, false},
    };
    return table;
}

} // namespace

std::string errno_name(int error) {
    for (const Named &named : kErrors)
        if (named.value == error) return named.name;
    return std::to_string(error);
}

// The result reads: strace, `args`, then the flow's own command line, so options in `args` reach
// strace and not the program.
ChildOptions under_strace(const ChildOptions &flow, const std::vector<std::string> &args) {
    ChildOptions traced = flow;
    traced.argv.insert(traced.argv.begin(), kStrace);
    traced.argv.insert(traced.argv.begin() + 1, args.begin(), args.end());
    traced.emulated = false;
    traced.name = "strace";
    return traced;
}

// same() compares standard error whole, so a message of strace's own would make an unchanged run
// look different. Only lines that begin with the prefix go.
void drop_strace_lines(FaultRun *run) {
    static const std::string own = "strace: ";
    std::string kept;
    for (size_t at = 0; at < run->err.size();) {
        size_t end = run->err.find('\n', at);
        // One past the newline, so a kept line keeps its ending; a last line without one runs to
        // the end of the text.
        end = end == std::string::npos ? run->err.size() : end + 1;
        if (run->err.compare(at, own.size(), own) != 0) kept.append(run->err, at, end - at);
        at = end;
    }
    run->err = kept;
}

// Without -f or time stamps each traced line begins with the call's name, which read_sites()
// relies on.
ChildOptions with_trace(const ChildOptions &flow, const std::string &trace_path) {
    return under_strace(flow, {"-qq", "-X", "abbrev", "-o", trace_path});
}

// Collects the calls from a line that starts with `begin`, itself included, up to one that starts
// with `end`, itself left out; an empty `end` means to the end of the trace. A later `begin` line
// opens the window again.
bool read_sites(const std::string &trace_path, const std::string &begin, const std::string &end,
                std::vector<FaultSite> *sites, std::string *error) {
    std::ifstream in(trace_path);
    if (!in) return *error = "no trace at " + trace_path, false;
    std::map<std::string, int> count;
    bool inside = false;
    std::string line;
    sites->clear();
    bool found = false;
    while (std::getline(in, line)) {
        size_t paren = line.find('(');
        // Signal deliveries ("--- SIG...") and the exit line ("+++ ...") are no calls and must not
        // be counted.
        if (paren == std::string::npos || line[0] == '-' || line[0] == '+') continue;
        std::string call = line.substr(0, paren);
        // Counted outside the window too, as strace's when= counts from the program's start: with
        // two reads before `begin`, the first one inside is number 3.
        int when = ++count[call];
        if (!inside && starts_with(line, begin)) inside = found = true;
        if (inside && !end.empty() && starts_with(line, end)) inside = false;
        if (inside) sites->push_back({call, when, line});
    }
    if (!found) return *error = "no line of the trace starts with " + begin, false;
    return true;
}

bool faults_at_traced_calls(const FaultFlow &flow, const TracedCalls &calls, const FlowRunner &run,
                            const char *what, const AddFaults &add, std::vector<Fault> *faults,
                            std::string *error) {
    // The recording run is made as the others are (a driven flow is
    // driven through it).
    std::string trace = temporary_file("fault-trace");
    if (trace.empty()) return *error = "mkstemp failed", false;
    FaultRun traced = run(with_trace(flow.options, trace), nullptr);
    std::vector<FaultSite> sites;
    bool read = read_sites(trace, calls.begin, calls.end, &sites, error);
    // Removed before either result is looked at, so that no return below leaves the file behind.
    unlink(trace.c_str());
    if (!read) return false;
    if (!sound(traced)) return *error = "under the tracer, " + described(traced), false;
    // Skipped sites go after the numbering, so the others keep the invocation numbers that when=
    // needs.
    if (calls.skip)
        sites.erase(std::remove_if(sites.begin(), sites.end(), calls.skip), sites.end());
    // An error, since a flow without sites would otherwise pass with nothing tried.
    if (sites.empty()) return *error = std::string("no ") + what, false;
    printf("%s: %zu %s\n", flow.program.c_str(), sites.size(), what);
    fflush(stdout);
    for (const FaultSite &site : sites)
        add(site, faults);
    return true;
}

// The row leaves out the invocation number, so read #3 and read #7 failing with EINTR share
// "PROGRAM read EINTR", while `where` tells them apart. `detail` stays 0 for the caller to set.
Fault fault_at(const FaultFlow &flow, const FaultSite &site, const std::string &what) {
    Fault fault;
    fault.site = site;
    fault.row = flow.program + " " + site.call + " " + what;
    fault.where = flow.program + ": " + site.call + " #" + std::to_string(site.when) + " " + what +
                  " (" + site.line + ")";
    return fault;
}

// For "write" this gives EINTR, EIO, ENOSPC and EPIPE, and EAGAIN as a fifth when `nonblocking`. A
// call that is not in the table gives an empty list, and so no fault.
std::vector<int> errors_for(const std::string &call, bool nonblocking) {
    for (const CallErrors &entry : call_table()) {
        if (call != entry.call) continue;
        std::vector<int> errors = entry.errors;
        if (nonblocking && entry.may_block) errors.push_back(EAGAIN);
        return errors;
    }
    return {};
}

// For the third read this makes "inject=read:error=EINTR:when=3"; strace then returns the error
// without the call being carried out. The trace itself goes to /dev/null, as only the program's
// behaviour counts here.
ChildOptions with_fault(const ChildOptions &flow, const FaultSite &site, int error) {
    std::string inject = "inject=" + site.call + ":error=" + errno_name(error) +
                         ":when=" + std::to_string(site.when);
    return under_strace(flow, {"-qq", "-o", "/dev/null", "-e", "trace=" + site.call, "-e", inject});
}

bool SyscallFaults::plan(const FaultFlow &flow, const FlowRunner &run, std::vector<Fault> *faults,
                         FaultMatrix *, std::string *error) {
    auto each_error = [&](const FaultSite &site, std::vector<Fault> *out) {
        for (int code : errors_for(site.call, calls_.nonblocking)) {
            out->push_back(fault_at(flow, site, errno_name(code)));
            // The size before the push is the index the code is about to get. The list grows
            // across flows and is not cleared, so indexes handed out earlier hold.
            out->back().detail = errors_.size();
            errors_.push_back(code);
        }
    };
    return faults_at_traced_calls(flow, calls_, run, "calls to fail", each_error, faults, error);
}

FaultRun SyscallFaults::inject(const FaultFlow &flow, const FlowRunner &run, Fault *fault) {
    FaultRun faulty = run(with_fault(flow.options, fault->site, error(*fault)), fault);
    drop_strace_lines(&faulty);
    return faulty;
}

bool SyscallFaults::settle(const FaultFlow &, const FaultRun &run, const Fault &,
                           Verdict *verdict) const {
    // A crash is a defect whichever error was injected; other endings go on to the comparison with
    // the clean run.
    return killed_by_signal(run, verdict);
}

} // namespace harness
