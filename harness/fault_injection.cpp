// Fault injection through strace: a recording run, then one run per call
// site and error with `-e inject=CALL:error=E:when=N`.

#include "fault_injection.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace harness {
namespace {

constexpr char kStrace[] = "/usr/bin/strace";

struct Named {
    int value;
    const char *name;
};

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

bool starts_with(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

void run_parallel(size_t count, int workers, const std::function<void(size_t)> &job) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i)
        threads.emplace_back([&] {
            for (size_t at; (at = next++) < count;)
                job(at);
        });
    for (std::thread &thread : threads)
        thread.join();
}

std::string errno_name(int error) {
    for (const Named &named : kErrors)
        if (named.value == error) return named.name;
    return std::to_string(error);
}

ChildOptions with_trace(const ChildOptions &flow, const std::string &trace_path) {
    ChildOptions traced = flow;
    traced.argv.insert(traced.argv.begin(), {kStrace, "-qq", "-X", "abbrev", "-o", trace_path});
    traced.emulated = false;
    return traced;
}

bool read_sites(const std::string &trace_path, const std::string &begin, const std::string &end,
                std::vector<SyscallSite> *sites, std::string *error) {
    std::ifstream in(trace_path);
    if (!in) return *error = "no trace at " + trace_path, false;
    std::map<std::string, int> count;
    bool inside = false;
    std::string line;
    sites->clear();
    bool found = false;
    while (std::getline(in, line)) {
        size_t paren = line.find('(');
        if (paren == std::string::npos || line[0] == '-' || line[0] == '+') continue;
        std::string call = line.substr(0, paren);
        int when = ++count[call];
        if (!inside && starts_with(line, begin)) inside = found = true;
        if (inside && !end.empty() && starts_with(line, end)) inside = false;
        if (inside) sites->push_back({call, when, line});
    }
    if (!found) return *error = "no line of the trace starts with " + begin, false;
    return true;
}

std::vector<int> errors_for(const std::string &call, bool nonblocking) {
    for (const CallErrors &entry : call_table()) {
        if (call != entry.call) continue;
        std::vector<int> errors = entry.errors;
        if (nonblocking && entry.may_block) errors.push_back(EAGAIN);
        return errors;
    }
    return {};
}

ChildOptions with_fault(const ChildOptions &flow, const SyscallSite &site, int error) {
    ChildOptions faulty = flow;
    std::string inject = "inject=" + site.call + ":error=" + errno_name(error) +
                         ":when=" + std::to_string(site.when);
    faulty.argv.insert(faulty.argv.begin(), {kStrace, "-qq", "-o", "/dev/null", "-e",
                                             "trace=" + site.call, "-e", inject});
    faulty.emulated = false;
    return faulty;
}

void FaultMatrix::add(const std::string &program, const SyscallSite &site, int error,
                      const Verdict &verdict) {
    ++runs_;
    Counts &counts = rows_[program + " " + site.call + " " + errno_name(error)];
    switch (verdict.kind) {
    case Verdict::Kind::kSame: ++counts.same; break;
    case Verdict::Kind::kFailure: ++counts.failure; break;
    case Verdict::Kind::kDefect:
        ++counts.defect;
        defects_.push_back(program + ": " + site.call + " #" + std::to_string(site.when) + " " +
                           errno_name(error) + " (" + site.line + "): " + verdict.detail);
        break;
    }
}

void FaultMatrix::inject_each(const std::string &program, const std::vector<SyscallSite> &sites,
                              bool nonblocking, int workers,
                              const std::function<Verdict(const SyscallSite &, int)> &run_one) {
    struct Job {
        const SyscallSite *site;
        int error;
        Verdict verdict;
    };
    std::vector<Job> jobs;
    for (const SyscallSite &site : sites)
        for (int error : errors_for(site.call, nonblocking))
            jobs.push_back({&site, error, {}});
    run_parallel(jobs.size(), workers,
                 [&](size_t i) { jobs[i].verdict = run_one(*jobs[i].site, jobs[i].error); });
    for (const Job &job : jobs)
        add(program, *job.site, job.error, job.verdict);
}

std::string FaultMatrix::text() const {
    std::ostringstream out;
    char row[160];
    snprintf(row, sizeof(row), "%-40s %6s %8s %7s\n", "program call error", "same", "failure",
             "defect");
    out << row;
    for (const auto &entry : rows_) {
        snprintf(row, sizeof(row), "%-40s %6d %8d %7d\n", entry.first.c_str(), entry.second.same,
                 entry.second.failure, entry.second.defect);
        out << row;
    }
    out << runs_ << " runs, " << defects_.size() << " defects\n";
    for (const std::string &defect : defects_)
        out << "DEFECT " << defect << '\n';
    return out.str();
}

bool FaultMatrix::write(const std::string &path) const {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) mkdir(path.substr(0, slash).c_str(), 0755);
    std::ofstream out(path);
    out << text();
    return static_cast<bool>(out.flush());
}

bool FaultMatrix::publish(const std::string &name) const {
    printf("%s", text().c_str());
    fflush(stdout);
    return write(std::string(env_or("FAULTS_LOG_DIR", ".")) + "/faults-" + name + ".txt");
}

Verdict judge_run(const FaultRun &run, const FaultRun &clean, const SyscallSite &site,
                  const FaultJudge &judge) {
    if (run.code < 0) return {Verdict::Kind::kDefect, "still running at the bound"};
    if (run.code >= 128)
        return {Verdict::Kind::kDefect, "killed by signal " + std::to_string(run.code - 128)};
    if (run.code == clean.code && run.out == clean.out && run.err == clean.err &&
        run.wrong == clean.wrong)
        return {};
    return judge(run, clean, site);
}

namespace {

FaultRun run_to_end(const ChildOptions &options) {
    ChildResult child = run_child(options, kFaultRunBoundMs);
    FaultRun run;
    run.code = child.code;
    run.out = child.out;
    run.err = child.err;
    return run;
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

} // namespace

bool run_fault_stage(const std::string &name, const std::vector<FaultFlow> &flows,
                     const FaultJudge &judge, std::string *error) {
    FaultMatrix matrix;
    for (const FaultFlow &flow : flows) {
        auto run = [&](const ChildOptions &options, const SyscallSite *fault) {
            return flow.run ? flow.run(options, fault) : run_to_end(options);
        };
        FaultRun clean = run(flow.options, nullptr);
        if (!sound(clean))
            return *error = flow.program + ": without a fault, " + described(clean), false;
        // The recording run is made as the others are (a driven flow is
        // driven through it).
        char trace[] = "/tmp/fault-trace-XXXXXX";
        int fd = mkstemp(trace);
        if (fd < 0) return *error = "mkstemp failed", false;
        close(fd);
        FaultRun traced = run(with_trace(flow.options, trace), nullptr);
        std::vector<SyscallSite> sites;
        bool read = read_sites(trace, flow.begin, flow.end, &sites, error);
        unlink(trace);
        if (!read) return *error = flow.program + ": " + *error, false;
        if (!sound(traced))
            return *error = flow.program + ": under the tracer, " + described(traced), false;
        if (flow.skip)
            sites.erase(std::remove_if(sites.begin(), sites.end(), flow.skip), sites.end());
        if (sites.empty()) return *error = flow.program + ": no calls to fail", false;
        printf("%s: %zu calls to fail\n", flow.program.c_str(), sites.size());
        fflush(stdout);
        matrix.inject_each(flow.program, sites, flow.nonblocking, flow.workers,
                           [&](const SyscallSite &site, int code) {
                               return judge_run(run(with_fault(flow.options, site, code), &site),
                                                clean, site, judge);
                           });
    }
    bool written = matrix.publish(name);
    error->clear();
    if (!written) *error = "faults-" + name + ".txt could not be written; ";
    if (!matrix.defects().empty()) *error += std::to_string(matrix.defects().size()) + " defects";
    return error->empty();
}

} // namespace harness
