// Fault injection through strace: a recording run, then one run per call
// site and error with `-e inject=CALL:error=E:when=N`.

#include "fault_injection.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace harness {
namespace {

// Runs a program again and again with one thing going wrong each time, and sorts the outcomes into
// a matrix. The three stages share a path: a clean run sets the standard, a recording or counting
// run finds the places to fail, run_parallel() spreads the faulty runs over threads, and the
// judged results are printed and written. Call errors and signals come from strace, allocation
// failures from a preloaded library that reports into a file. A place is a call's number counted
// from program start, so it means the same in two runs only if they make the same calls in the
// same order.
constexpr char kStrace[] = "/usr/bin/strace";

// Pairs an errno value with the spelling used in strace's error= option and in the matrix rows.
struct Named {
    int value;
    const char *name;
};

// A value without an entry here is spelled as its number by errno_name().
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

// Read through errors_for(). connect and ioctl have EAGAIN in their own lists, so they get it
// whether or not the flow is marked nonblocking.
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

// Workers draw indexes from one shared counter, so a slow job holds up its own thread and not the
// rest. Jobs run at the same time and in no fixed order: a job may write to the slot of its own
// index without a lock, but not to anything shared. Returns once the threads have ended; workers
// must be at least 1 for anything to run.
void run_parallel(size_t count, int workers, const std::function<void(size_t)> &job) {
    std::atomic<size_t> next{0};
    std::mutex progress;
    size_t done = 0;
    time_t said = time(nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i)
        threads.emplace_back([&] {
            // The increment is atomic, so no index is handed out twice; a worker stops at the
            // first index at or past count.
            for (size_t at; (at = next++) < count;) {
                job(at);
                // Taken after the job, so that it guards the progress count and its output without
                // making the jobs wait for each other.
                std::lock_guard<std::mutex> hold(progress);
                ++done;
                if (time(nullptr) - said < kProgressEveryS) continue;
                said = time(nullptr);
                printf("  %zu of %zu runs done\n", done, count);
                fflush(stdout);
            }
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
    // strace goes in front of the program's own argv. There is no -f, so calls made by further
    // threads or child processes are not in the trace.
    traced.argv.insert(traced.argv.begin(), {kStrace, "-qq", "-X", "abbrev", "-o", trace_path});
    // Keeps child_argv() from putting the emulator in front of strace.
    traced.emulated = false;
    return traced;
}

bool read_sites(const std::string &trace_path, const std::string &begin, const std::string &end,
                std::vector<SyscallSite> *sites, std::string *error) {
    std::ifstream in(trace_path);
    // The comma operator stores the message and then yields false; the failing steps further down
    // return in the same way.
    if (!in) return *error = "no trace at " + trace_path, false;
    std::map<std::string, int> count;
    bool inside = false;
    std::string line;
    sites->clear();
    bool found = false;
    while (std::getline(in, line)) {
        size_t paren = line.find('(');
        // Lines without a parenthesis, signal lines ("---") and exit lines ("+++") are not calls
        // and must not be counted.
        if (paren == std::string::npos || line[0] == '-' || line[0] == '+') continue;
        std::string call = line.substr(0, paren);
        // Counted before the window is looked at, because strace's when=N counts from the start of
        // the program. With three read lines before `begin`, the first read inside the window is
        // number 4.
        int when = ++count[call];
        // The line that matches `begin` belongs to the window, the one that matches `end` does
        // not. An empty `end` leaves the window open to the end of the trace, and a later `begin`
        // line opens it again.
        if (!inside && starts_with(line, begin)) inside = found = true;
        if (inside && !end.empty() && starts_with(line, end)) inside = false;
        if (inside) sites->push_back({call, when, line});
    }
    // Tells a window that never opened from one that opened; prepare() reports an empty list of
    // sites separately.
    if (!found) return *error = "no line of the trace starts with " + begin, false;
    return true;
}

std::vector<int> errors_for(const std::string &call, bool nonblocking) {
    for (const CallErrors &entry : call_table()) {
        if (call != entry.call) continue;
        // A copy, so that the EAGAIN added for a nonblocking flow does not stay in the shared
        // table.
        std::vector<int> errors = entry.errors;
        if (nonblocking && entry.may_block) errors.push_back(EAGAIN);
        return errors;
    }
    // An unlisted call has no errors, so inject_each() makes no job for it.
    return {};
}

ChildOptions with_fault(const ChildOptions &flow, const SyscallSite &site, int error) {
    // Works on a copy, as several workers build their options from the same flow at once.
    ChildOptions faulty = flow;
    // For call read, number 4 and EIO this gives "inject=read:error=EIO:when=4".
    std::string inject = "inject=" + site.call + ":error=" + errno_name(error) +
                         ":when=" + std::to_string(site.when);
    // The trace itself goes to /dev/null: strace would otherwise write it to standard error, where
    // it would mix with the program's output and make the run differ from the clean one.
    faulty.argv.insert(faulty.argv.begin(), {kStrace, "-qq", "-o", "/dev/null", "-e",
                                             "trace=" + site.call, "-e", inject});
    faulty.emulated = false;
    return faulty;
}

void FaultMatrix::add(const std::string &program, const SyscallSite &site, int error,
                      const Verdict &verdict) {
    // The row leaves out the call's number, so the sites of one call share a row for each error;
    // the number and the traced line go into the text that names a single run.
    add_row(program + " " + site.call + " " + errno_name(error),
            program + ": " + site.call + " #" + std::to_string(site.when) + " " +
                errno_name(error) + " (" + site.line + ")",
            verdict);
}

void FaultMatrix::add_row(const std::string &row, const std::string &where,
                          const Verdict &verdict) {
    ++runs_;
    // The first verdict for a row creates it.
    Counts &counts = rows_[row];
    switch (verdict.kind) {
    case Verdict::Kind::kSame: ++counts.same; break;
    case Verdict::Kind::kFailure: ++counts.failure; break;
    case Verdict::Kind::kDefect:
        // Defects and library crashes are kept one by one besides being counted, since text()
        // lists them below the table. Of the two, publish_matrix() fails a stage for defects
        // alone.
        ++counts.defect;
        defects_.push_back(where + ": " + verdict.detail);
        break;
    case Verdict::Kind::kLibrary:
        ++counts.library;
        library_.push_back(where + ": " + verdict.detail);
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
    // Filled completely before the workers start and not resized after, so the elements stay in
    // place while threads write their verdicts into them.
    std::vector<Job> jobs;
    for (const SyscallSite &site : sites)
        for (int error : errors_for(site.call, nonblocking))
            jobs.push_back({&site, error, {}});
    run_parallel(jobs.size(), workers,
                 [&](size_t i) { jobs[i].verdict = run_one(*jobs[i].site, jobs[i].error); });
    // Added after the workers have joined: the matrix needs no lock, and its defects come in the
    // order of the trace however the threads were timed.
    for (const Job &job : jobs)
        add(program, *job.site, job.error, job.verdict);
}

std::string FaultMatrix::text() const {
    std::ostringstream out;
    for (const std::string &line : notes_)
        out << line << '\n';
    char row[200];
    // The column widths match those of the rows below. A name longer than 40 characters is not cut
    // by its column but pushes the others to the right.
    snprintf(row, sizeof(row), "%-40s %6s %8s %7s", "program call error", "same", "failure",
             "defect");
    out << row << (library_column_ ? " library\n" : "\n");
    for (const auto &entry : rows_) {
        snprintf(row, sizeof(row), "%-40s %6d %8d %7d", entry.first.c_str(), entry.second.same,
                 entry.second.failure, entry.second.defect);
        out << row;
        if (library_column_) {
            snprintf(row, sizeof(row), " %7d", entry.second.library);
            out << row;
        }
        out << '\n';
    }
    out << runs_ << " runs, " << defects_.size() << " defects";
    if (library_column_) out << ", " << library_.size() << " in a library's own code";
    out << '\n';
    for (const std::string &defect : defects_)
        out << "DEFECT " << defect << '\n';
    for (const std::string &crash : library_)
        out << "LIBRARY " << crash << '\n';
    return out.str();
}

bool FaultMatrix::write(const std::string &path) const {
    size_t slash = path.rfind('/');
    // Makes the last directory of the path only. The result is not looked at, since the directory
    // usually exists; if it is still missing, opening the file fails and the function returns
    // false.
    if (slash != std::string::npos && slash > 0) mkdir(path.substr(0, slash).c_str(), 0755);
    std::ofstream out(path);
    out << text();
    // Flushed here so that a write error, such as a full disk, shows in the result; the stream's
    // destructor would drop it.
    return static_cast<bool>(out.flush());
}

bool FaultMatrix::publish(const std::string &name) const {
    // Printed before the file is written, so the table is on standard output even when the file
    // cannot be made. The name "x" gives faults-x.txt in $FAULTS_LOG_DIR, or in the current
    // directory when that is unset.
    printf("%s", text().c_str());
    fflush(stdout);
    return write(std::string(env_or("FAULTS_LOG_DIR", ".")) + "/faults-" + name + ".txt");
}

Verdict judge_run(const FaultRun &run, const FaultRun &clean, const SyscallSite &site,
                  const FaultJudge &judge) {
    // The outcomes that count against a program in any flow are settled first, and the flow's own
    // judge is asked only about an ordinary exit that differs from the clean run.
    if (run.code < 0) return {Verdict::Kind::kDefect, "still running at the bound"};
    // exit_code() gives 128 plus the signal, so 139 is reported as signal 11. An exit status of
    // 128 or more that the program chose itself is read the same way.
    if (run.code >= 128)
        return {Verdict::Kind::kDefect, "killed by signal " + std::to_string(run.code - 128)};
    if (run.code == clean.code && run.out == clean.out && run.err == clean.err &&
        run.wrong == clean.wrong)
        return {};
    return judge(run, clean, site);
}

namespace {

FaultRun run_to_end(const ChildOptions &options) {
    // Used for flows without a run function. Only the status and the two outputs are filled in;
    // the other fields keep their defaults.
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
    // Asked of the runs that set the standard. If a flow already fails without a fault, comparing
    // faulty runs with it would tell nothing.
    return run.code == 0 && run.ready && run.wrong.empty();
}

} // namespace

namespace {

// A temporary file's path, the file made (and left empty); "" on failure.
std::string temporary(const char *pattern) {
    // mkstemp replaces the six X's in place, so the string then holds the real name. The tracer or
    // the allocator later opens the file by that name, and the caller unlinks it.
    std::string path = std::string("/tmp/") + pattern + "-XXXXXX";
    int fd = mkstemp(&path[0]);
    if (fd < 0) return "";
    close(fd);
    return path;
}

using FlowRun = std::function<FaultRun(const ChildOptions &options, const SyscallSite *fault)>;

FlowRun runner(const FaultFlow &flow) {
    // Holds the flow by reference, so the flow must outlive the returned function. `fault` is null
    // for runs without a fault, and reaches only a flow that has its own run function.
    return [&flow](const ChildOptions &options, const SyscallSite *fault) {
        return flow.run ? flow.run(options, fault) : run_to_end(options);
    };
}

// The run without a fault (sound) and the traced run's calls after start-up
// but those the flow skips; false when there are none. Says how many, as
// `what` ("calls to fail").
bool prepare(const FaultFlow &flow, FaultRun *clean, std::vector<SyscallSite> *sites,
             const char *what, std::string *error) {
    FlowRun run = runner(flow);
    *clean = run(flow.options, nullptr);
    if (!sound(*clean))
        return *error = flow.program + ": without a fault, " + described(*clean), false;
    // The recording run is made as the others are (a driven flow is
    // driven through it).
    std::string trace = temporary("fault-trace");
    if (trace.empty()) return *error = "mkstemp failed", false;
    FaultRun traced = run(with_trace(flow.options, trace), nullptr);
    bool read = read_sites(trace, flow.begin, flow.end, sites, error);
    // Removed before the results are checked, so the file goes on the failing paths too.
    unlink(trace.c_str());
    // Puts the program's name before the message that read_sites() left in *error.
    if (!read) return *error = flow.program + ": " + *error, false;
    if (!sound(traced))
        return *error = flow.program + ": under the tracer, " + described(traced), false;
    // Skipped after the calls have been numbered, so the remaining sites keep the numbers that
    // strace will count to.
    if (flow.skip)
        sites->erase(std::remove_if(sites->begin(), sites->end(), flow.skip), sites->end());
    if (sites->empty()) return *error = flow.program + ": no " + what, false;
    printf("%s: %zu %s\n", flow.program.c_str(), sites->size(), what);
    fflush(stdout);
    return true;
}

bool publish_matrix(const FaultMatrix &matrix, const std::string &name, std::string *error) {
    bool written = matrix.publish(name);
    // Both reasons can end up in one message, as in "faults-x.txt could not be written; 3
    // defects". An empty message is what makes the stage pass.
    error->clear();
    if (!written) *error = "faults-" + name + ".txt could not be written; ";
    if (!matrix.defects().empty()) *error += std::to_string(matrix.defects().size()) + " defects";
    return error->empty();
}

} // namespace

bool run_fault_stage(const std::string &name, const std::vector<FaultFlow> &flows,
                     const FaultJudge &judge, std::string *error) {
    FaultMatrix matrix;
    for (const FaultFlow &flow : flows) {
        FlowRun run = runner(flow);
        FaultRun clean;
        std::vector<SyscallSite> sites;
        // A flow that cannot be prepared ends the whole stage, and the matrix gathered from
        // earlier flows is not published.
        if (!prepare(flow, &clean, &sites, "calls to fail", error)) return false;
        matrix.inject_each(flow.program, sites, flow.nonblocking, flow.workers,
                           [&](const SyscallSite &site, int code) {
                               // The site is also handed to the flow's run function, so a driven
                               // flow knows which call is about to fail.
                               return judge_run(run(with_fault(flow.options, site, code), &site),
                                                clean, site, judge);
                           });
    }
    return publish_matrix(matrix, name, error);
}

// ---- Allocations.

// A run under a lasting shortage that took this long waited for something;
// its share of the processor is the one reported.
constexpr long kWaitedMs = 1000;

ChildOptions with_alloc_fault(const ChildOptions &flow, const std::string &library, long at,
                              const std::string &report, bool windowed, long count) {
    // Works through the environment alone: unlike the strace variants it leaves argv and emulated
    // as they are, so the program still runs under the emulator where one is set.
    ChildOptions faulty = flow;
    faulty.set_env.push_back("LD_PRELOAD=" + library);
    // Allocations to fail are numbered from 1; run_alloc_stage() passes 0 for its counting run.
    // With `at` 7 and `count` 2 the variables are FAIL_ALLOC_AT=7 and FAIL_ALLOC_COUNT=2.
    faulty.set_env.push_back("FAIL_ALLOC_AT=" + std::to_string(at));
    faulty.set_env.push_back("FAIL_ALLOC_COUNT=" +
                             (count == kLasting ? std::string("all") : std::to_string(count)));
    faulty.set_env.push_back("FAIL_ALLOC_REPORT=" + report);
    if (windowed) faulty.set_env.push_back("FAIL_ALLOC_WINDOWED=1");
    return faulty;
}

bool read_alloc_report(const std::string &path, AllocReport *report) {
    std::ifstream in(path);
    // False means that the file could not be opened. An empty or partial report still gives true,
    // which is why run_alloc_stage() also checks that a count came.
    if (!in) return false;
    *report = AllocReport();
    // The list inside *report that takes the frame lines following the latest heading; null while
    // there is none, and such lines are then dropped.
    std::vector<std::string> *frames = nullptr;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        long number = 0;
        // A heading is one word and one number with nothing after them, such as "failed 7". A
        // frame line like "agent(main+0x1c) [0x5000]" has no number as its second word and falls
        // through to the current list.
        if (words >> word >> number && words.eof()) {
            if (word == "allocations" || word == "windows") {
                (word == "windows" ? report->windows : report->allocations) = number;
                frames = nullptr;
                continue;
            }
            if (word == "failed") {
                report->failed = number;
                frames = &report->failed_frames;
                continue;
            }
            if (word == "signal") {
                report->signal = static_cast<int>(number);
                frames = &report->signal_frames;
                continue;
            }
            if (word == "exit") {
                report->exit_status = static_cast<int>(number);
                frames = &report->exit_frames;
                continue;
            }
        }
        if (frames != nullptr) frames->push_back(line);
    }
    return true;
}

namespace {

// A backtrace_symbols_fd() line: "path(symbol+0xoffset) [0xaddress]".
struct Frame {
    // As the backtrace gives them: the symbol is still mangled for a C++ function, and empty where
    // the library knew no name.
    std::string path, symbol;
    unsigned long offset = 0;
};

// "/opt/agent(main+0x1c) [0x5000]" gives path /opt/agent, symbol main and offset 28;
// "/opt/agent(+0x1c)" gives the same with an empty symbol. A line without a parenthesis becomes
// the path as a whole.
Frame parse_frame(const std::string &line) {
    Frame frame;
    size_t open = line.find('(');
    frame.path = line.substr(0, open);
    if (open == std::string::npos) return frame;
    size_t close = line.find(')', open);
    // Without a closing parenthesis the inside is taken as empty, so the symbol stays empty and
    // the offset 0.
    std::string inside = line.substr(open + 1, close == std::string::npos ? 0 : close - open - 1);
    size_t plus = inside.rfind('+');
    frame.symbol = inside.substr(0, plus);
    if (plus != std::string::npos) frame.offset = strtoul(inside.c_str() + plus + 1, nullptr, 16);
    return frame;
}

std::string base_name(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool system_file(const std::string &path) {
    // rfind() from position 0 can match only at the start, which makes it a prefix test; "/lib"
    // takes in /lib64 as well.
    return path.rfind("/lib", 0) == 0 || path.rfind("/usr/", 0) == 0;
}

bool is_allocator(const Frame &frame) {
    return base_name(frame.path).rfind("libfail_alloc", 0) == 0;
}

// addr2line's "function (file:line)" for offsets in our own programs and
// libraries, asked once per file and offset; "" where it does not know (or
// is not there, as in the guests).
std::string source_of(const Frame &frame, const std::string &program) {
    // The cache is shared by the worker threads, many of which meet the same frames; each new
    // entry costs a child process.
    static std::mutex mutex;
    static std::map<std::string, std::string> known;
    // A frame that already has a name is left to shortened(), and offset 0 has no position to ask
    // about, nor one before it.
    if (system_file(frame.path) || !frame.symbol.empty() || frame.offset == 0) return "";
    // The program's own frames carry the name it was started with.
    std::string file = frame.path.find('/') == std::string::npos ? program : frame.path;
    if (file.empty()) return "";
    char offset[32];
    // A frame's offset is where the call returns to, which may already belong to the next source
    // line; 0x1c is asked as 0x1b.
    snprintf(offset, sizeof(offset), "%#lx", frame.offset - 1); // within the call
    std::string key = file + " " + offset;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = known.find(key);
        if (found != known.end()) return found->second;
    }
    // The lock is not held while addr2line runs, so other threads go on. Two of them may ask for
    // the same key at once; the later answer then replaces the earlier one.
    ChildOptions options;
    options.argv = {"addr2line", "-f", "-C", "-s", "-e", file, offset};
    options.search_path = true;
    options.emulated = false;
    options.err = Stream::kNull;
    ChildResult result = run_child(options, kChildWaitMs);
    std::string text;
    std::istringstream lines(result.out);
    std::string function, place;
    if (result.code == 0 && std::getline(lines, function) && std::getline(lines, place) &&
        function != "??")
        text = function + " (" + place + ")";
    std::lock_guard<std::mutex> lock(mutex);
    // An empty answer is stored too, so a failed lookup is not repeated for every run.
    known[key] = text;
    return text;
}

std::string demangled(const std::string &symbol) {
    int status = -1;
    // Returns a malloc'ed string, which is copied and then freed. A plain C name is not a mangled
    // one, so the status is not 0 and the symbol is used as it stands.
    char *name = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
    std::string text = status == 0 && name != nullptr ? name : symbol;
    free(name);
    return text;
}

// "file: function (source:line)", "file(function+0x1c)" or "file(+0x1c)".
std::string shortened(const Frame &frame, const std::string &program) {
    std::string source = source_of(frame, program);
    if (!source.empty()) return base_name(frame.path) + ": " + source;
    char offset[32];
    // The fallback shows the offset unchanged, without the step back that source_of() takes.
    snprintf(offset, sizeof(offset), "+%#lx", frame.offset);
    return base_name(frame.path) + "(" + demangled(frame.symbol) + offset + ")";
}

// The first frame below the allocator's own (its entry, its report, its
// signal handler).
size_t first_inner(const std::vector<std::string> &frames) {
    // Gives frames.size() when the list is empty or holds nothing but the allocator's frames; the
    // loops that start from it then do nothing.
    size_t at = 0;
    while (at < frames.size() && is_allocator(parse_frame(frames[at])))
        ++at;
    return at;
}

std::string joined(const std::vector<std::string> &frames) {
    std::string text;
    // Innermost first: "a < b" reads as a, called from b.
    for (const std::string &frame : frames)
        text += (text.empty() ? "" : " < ") + frame;
    return text;
}

} // namespace

std::vector<std::string> inner_frames(const std::vector<std::string> &frames, size_t count,
                                      const std::string &program) {
    std::vector<std::string> inner;
    // `count` limits the frames that are kept; those skipped below do not use it up.
    for (size_t at = first_inner(frames); at < frames.size() && inner.size() < count; ++at) {
        Frame frame = parse_frame(frames[at]);
        // The frames below main are the C library's start code.
        if (frame.symbol.rfind("__libc_start", 0) == 0) break;
        // The system libraries' unnamed frames say nothing to a reader.
        if (system_file(frame.path) && frame.symbol.empty()) continue;
        inner.push_back(shortened(frame, program));
    }
    return inner;
}

namespace {

// The entry of `known` that the crash's backtrace holds a function of, or
// else the failed allocation's; null when none.
const LibraryFault *known_fault(const AllocReport &report, const std::vector<LibraryFault> &known) {
    // In a crash the failed allocation may lie far from the place that broke, so the crash's own
    // backtrace is the one searched.
    const std::vector<std::string> &frames =
        report.signal != 0 ? report.signal_frames : report.failed_frames;
    // The first entry of the table that matches wins, not the innermost frame. The whole backtrace
    // is searched, and names are compared as the backtrace spells them, so a C++ function has to
    // be listed by its mangled name.
    for (const LibraryFault &fault : known)
        for (size_t at = first_inner(frames); at < frames.size(); ++at)
            if (parse_frame(frames[at]).symbol == fault.frame) return &fault;
    return nullptr;
}

// Whether the run ended badly whatever its output: what, in *detail.
bool ended_badly(const FaultRun &run, const AllocFault &fault, const std::string &program,
                 std::string *detail) {
    const AllocReport &report = fault.report;
    if (run.code < 0) return *detail = "still running at the bound", true;
    // Either sign is enough: the signal that the allocator reported or an exit status of 128 and
    // above. The report goes first when both are there.
    if (report.signal != 0 || run.code >= 128) {
        int signal = report.signal != 0 ? report.signal : run.code - 128;
        *detail = "killed by signal " + std::to_string(signal);
        if (!report.signal_frames.empty())
            *detail += "; crash at " + joined(inner_frames(report.signal_frames, 10, program));
        return true;
    }
    // Applies to lasting shortages with both times measured. A program may wait for memory to come
    // back but not spin meanwhile: its processor time has to stay within a share of the elapsed
    // time, plus an allowance that matters most in short runs.
    if (fault.count == kLasting && run.cpu_ms >= 0 && run.wall_ms > 0 &&
        run.cpu_ms > kBusyShare * run.wall_ms + kBusyAllowanceMs) {
        *detail = "busy under a lasting shortage: " + std::to_string(run.cpu_ms) +
                  " ms of processor in " + std::to_string(run.wall_ms) + " ms";
        return true;
    }
    return false;
}

} // namespace

Verdict judge_alloc_run(const FaultRun &run, const FaultRun &clean, const AllocFault &fault,
                        const AllocJudge &judge, const std::string &program,
                        const std::vector<LibraryFault> &library_faults) {
    std::string detail;
    if (ended_badly(run, fault, program, &detail)) {
        // The table of known library faults is consulted for runs that ended badly and not for
        // others, so it cannot excuse a run that exits normally with wrong output.
        if (const LibraryFault *known = known_fault(fault.report, library_faults))
            return {Verdict::Kind::kLibrary, known->reason + ": " + detail};
        return {Verdict::Kind::kDefect, detail};
    }
    if (run.code == clean.code && run.out == clean.out && run.err == clean.err &&
        run.wrong == clean.wrong)
        return {};
    return judge(run, clean, fault);
}

bool run_alloc_stage(const std::string &name, const std::vector<FaultFlow> &flows,
                     const AllocJudge &judge, std::string *error,
                     std::map<std::string, long> *allocations) {
    const std::string library = env_or("FAIL_ALLOC", "");
    if (library.empty()) return *error = "FAIL_ALLOC names no allocator to preload", false;
    FaultMatrix matrix(true);
    for (const FaultFlow &flow : flows) {
        FlowRun run = runner(flow);
        FaultRun clean = run(flow.options, nullptr);
        if (!sound(clean))
            return *error = flow.program + ": without a fault, " + described(clean), false;
        std::string path = temporary("fault-alloc");
        if (path.empty()) return *error = "mkstemp failed", false;
        FaultRun counted =
            run(with_alloc_fault(flow.options, library, 0, path, flow.alloc_window), nullptr);
        AllocReport report;
        bool read = read_alloc_report(path, &report);
        unlink(path.c_str());
        if (!sound(counted))
            return *error = flow.program + ": with the allocator, " + described(counted), false;
        // The file exists from the moment temporary() made it, so reading it can succeed even if
        // the allocator wrote nothing; the missing count shows that.
        if (!read || report.allocations < 0)
            return *error = flow.program + ": the allocator reported no count", false;
        // Without this check a window that never opened would give no allocations to fail, and the
        // flow would pass untested.
        if (flow.alloc_window && report.windows == 0)
            return *error = flow.program + ": no window of the allocator opened", false;
        long total = report.allocations;
        const std::string &program = flow.options.argv[0];
        if (allocations != nullptr) (*allocations)[flow.program] = total;
        std::string what = flow.alloc_window ? " allocations in its windows" : " allocations";
        matrix.note(flow.program + ": " + std::to_string(total) + what);
        // Each allocation failing alone, then with the next, then shortages
        // that last from points spread over the run.
        std::vector<AllocFault> faults;
        // A total of 3 gives allocations 1, 2 and 3 alone, then the same three starting points
        // with two failures in a row.
        for (long count : {1L, 2L})
            for (long at = 1; at <= total; ++at)
                faults.push_back({at, count, "malloc", "", {}});
        // No more shortages than allocations, so the starting points below differ from each other.
        // A total of 0 makes this 0, and the loop with its division is not entered.
        const long lasting = std::min<long>(kLastingShortages, total);
        // Integer steps from the first allocation on: with a total of 100 and 4 shortages they
        // start at 1, 26, 51 and 76.
        for (long i = 0; i < lasting; ++i)
            faults.push_back({1 + i * total / lasting, kLasting, "malloc", "", {}});
        // Sized before the workers start; a worker touches the fault, verdict and share of its own
        // index and so needs no lock.
        std::vector<Verdict> verdicts(faults.size());
        std::vector<double> shares(faults.size(), 0);
        run_parallel(faults.size(), flow.workers, [&](size_t i) {
            AllocFault &fault = faults[i];
            // A report file for each run, as several runs write theirs at the same time.
            std::string report_path = temporary("fault-alloc");
            // Tells a driven flow which allocation fails, in the form used for system calls; there
            // is no traced line to give.
            SyscallSite site{fault.call, static_cast<int>(fault.at), ""};
            FaultRun faulty = run(with_alloc_fault(flow.options, library, fault.at, report_path,
                                                   flow.alloc_window, fault.count),
                                  &site);
            read_alloc_report(report_path, &fault.report);
            unlink(report_path.c_str());
            // The allocator's entry that failed: its last frame with a name.
            size_t inner = first_inner(fault.report.failed_frames);
            // Goes on to the last named frame instead of stopping at the first: the outermost of
            // the allocator's frames is the function that was called, calloc for example, and it
            // replaces the "malloc" set above.
            for (size_t at = 0; at < inner; ++at) {
                Frame frame = parse_frame(fault.report.failed_frames[at]);
                if (!frame.symbol.empty()) fault.call = frame.symbol;
            }
            // The report names no failed allocation when the run did not get that far, for
            // instance because it made fewer allocations than the counted one.
            fault.where = fault.report.failed == 0
                              ? std::string("not reached")
                              : joined(inner_frames(fault.report.failed_frames, 5, program));
            // Of a run that waited: one that ended at once spent its start-up.
            if (faulty.cpu_ms >= 0 && faulty.wall_ms >= kWaitedMs)
                shares[i] = static_cast<double>(faulty.cpu_ms) / faulty.wall_ms;
            verdicts[i] =
                judge_alloc_run(faulty, clean, fault, judge, program, flow.library_faults);
        });
        double busiest = 0;
        for (size_t i = 0; i < faults.size(); ++i) {
            const AllocFault &fault = faults[i];
            // Part of the row's name, so single failures, pairs (" x2") and lasting shortages are
            // counted in separate rows.
            std::string shape = fault.count == kLasting ? " lasting"
                                : fault.count > 1       ? " x" + std::to_string(fault.count)
                                                        : "";
            if (fault.count == kLasting) busiest = std::max(busiest, shares[i]);
            matrix.add_row(flow.program + " alloc ENOMEM" + shape,
                           flow.program + ": " + fault.call + " #" + std::to_string(fault.at) +
                               shape + " (" + fault.where + ")",
                           verdicts[i]);
        }
        // Stays 0 when no lasting run waited long enough to be measured, and the note is then left
        // out.
        if (busiest > 0) {
            char line[160];
            snprintf(line, sizeof(line),
                     "%s: under a lasting shortage, busy at most %.1f%% of a run that waited",
                     flow.program.c_str(), 100 * busiest);
            matrix.note(line);
        }
    }
    return publish_matrix(matrix, name, error);
}

// ---- Stop signals.

std::string signal_name(int signal) {
    // These spellings go into strace's option and are searched for in its trace, so a signal given
    // to run_signal_stage() needs a case here; the fallback text is for messages.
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
    // For call read, number 4 and SIGTERM this gives "inject=read:signal=SIGTERM:when=4". No error
    // is injected, so the call is still carried out.
    std::string inject = "inject=" + site.call + ":signal=" + signal_name(signal) +
                         ":when=" + std::to_string(site.when);
    // rt_sigaction is traced along with the site's call because handler_at_delivery() reads from
    // it whether a handler was in place.
    std::string traced = site.call == "rt_sigaction" ? site.call : site.call + ",rt_sigaction";
    // -q, not -qq: the program's end is traced too ("+++ exited with 0 +++").
    faulty.argv.insert(faulty.argv.begin(), {kStrace, "-q", "-ttt", "-o", trace_path, "-e",
                                             "trace=" + traced, "-e", inject});
    faulty.emulated = false;
    return faulty;
}

namespace {

// A line of a trace made with -ttt: its time in ms, and the line without it.
struct TracedLine {
    long ms = -1;
    std::string text;
};

// "12.250000 read(3" gives 12250 ms and the text "read(3". A line whose first word is not wholly a
// number comes back unchanged with -1.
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
    // Also called while the run goes on, so the file may still be growing; it is read from the
    // start each time.
    const std::string delivery = "--- " + signal_name(signal) + " ";
    *delivered = *ended = -1;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        TracedLine traced = timed(line);
        // Keeps the first delivery, as a repeated signal appears many times in the trace.
        if (*delivered < 0 && starts_with(traced.text, delivery)) *delivered = traced.ms;
        if (starts_with(traced.text, "+++ ")) *ended = traced.ms;
    }
}

// The child that the tracer with process id `tracer` started, once it has;
// 0 when none came within the bound of a run.
pid_t traced_child(pid_t tracer) {
    // The kernel's list of the children that the tracer's main thread started; the first number in
    // it is taken as the traced program.
    const std::string path =
        "/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children";
    for (long start = now_ms(); now_ms() - start < kFaultRunBoundMs;) {
        std::ifstream in(path);
        long child = 0;
        if (in >> child) return static_cast<pid_t>(child);
        // No such file means that the tracer is gone or that the kernel offers no such list, and
        // waiting changes neither.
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
    // Runs on a thread of its own beside the run. Each wait has a bound, so the thread ends even
    // if the tracer or the program never appears.
    pollfd ready = {tracer_pid, POLLIN, 0};
    pid_t tracer = 0;
    if (poll(&ready, 1, kFaultRunBoundMs) <= 0 ||
        read(tracer_pid, &tracer, sizeof tracer) != static_cast<ssize_t>(sizeof tracer))
        return;
    pid_t program = traced_child(tracer);
    if (program == 0) return;
    long delivered = -1, ended = -1;
    const long start = now_ms();
    // The first signal is the one strace injects at the chosen call. Sending before it arrived
    // would stop the program somewhere else.
    while (delivered < 0 && ended < 0 && now_ms() - start < kFaultRunBoundMs) {
        usleep(5000);
        delivery_and_end(trace_path, repeat.signal, &delivered, &ended);
    }
    const long first = now_ms();
    while (ended < 0 && delivered >= 0 && now_ms() - first < kRepeatWindowMs) {
        usleep(static_cast<useconds_t>(repeat.every_ms) * 1000);
        // Looked at again after the pause and just before sending, so no signal goes out once the
        // trace shows the end.
        delivery_and_end(trace_path, repeat.signal, &delivered, &ended);
        if (ended < 0 && kill(program, repeat.signal) != 0) break;
    }
}

} // namespace

bool handler_at_delivery(const std::string &trace_path, int signal) {
    const std::string name = signal_name(signal);
    const std::string action = "rt_sigaction(" + name + ", {sa_handler=";
    const std::string delivery = "--- " + name + " ";
    std::ifstream in(trace_path);
    bool handled = false;
    for (std::string untimed; std::getline(in, untimed);) {
        const std::string line = timed(untimed).text;
        if (starts_with(line, delivery)) break;
        // strace prints an installed handler as an address and the default or ignored action by
        // name, so "{sa_handler=0x5000" counts as handled and "{sa_handler=SIG_DFL" does not. A
        // later setting replaces an earlier one, up to the first delivery; a call that only
        // queries the action does not match.
        if (starts_with(line, action)) handled = starts_with(line.substr(action.size()), "0x");
    }
    return handled;
}

bool run_signal_stage(const std::string &name, const std::vector<FaultFlow> &flows,
                      const std::vector<int> &signals, const std::vector<RepeatedSignal> &repeated,
                      const SignalJudge &judge, std::string *error) {
    FaultMatrix matrix;
    for (const FaultFlow &flow : flows) {
        FlowRun run = runner(flow);
        FaultRun clean;
        std::vector<SyscallSite> sites;
        if (!prepare(flow, &clean, &sites, "calls to stop at", error)) return false;
        struct Job {
            size_t at;
            int signal;
            int every_ms;      // 0: once
            int end_within_ms; // with every_ms
            Verdict verdict;
            long took_ms; // from the first delivery to the end; -1: not seen
        };
        // Two sites, two signals and one repeated signal make six jobs: four with a single signal
        // and two with a repeated one.
        std::vector<Job> jobs;
        for (size_t at = 0; at < sites.size(); ++at)
            for (int signal : signals)
                jobs.push_back({at, signal, 0, 0, {}, -1});
        for (size_t at = 0; at < sites.size(); ++at)
            for (const RepeatedSignal &repeat : repeated)
                jobs.push_back({at, repeat.signal, repeat.every_ms, repeat.end_within_ms, {}, -1});
        run_parallel(jobs.size(), flow.workers, [&](size_t i) {
            Job &job = jobs[i];
            const SyscallSite &site = sites[job.at];
            std::string trace = temporary("fault-signal");
            ChildOptions options = with_signal(flow.options, site, job.signal, trace);
            int tracer_pid[2] = {-1, -1};
            std::thread repeater;
            if (job.every_ms > 0 && pipe2(tracer_pid, O_CLOEXEC) == 0) {
                const int out = tracer_pid[1];
                // Runs in the child between fork and exec. The process id stays the same across
                // exec, so the number sent is strace's own. getpid and write are
                // async-signal-safe, as a child forked from a threaded parent needs.
                options.before_exec = [out] {
                    pid_t self = getpid();
                    return write(out, &self, sizeof self) == static_cast<ssize_t>(sizeof self);
                };
                // Started before the run, since run() returns only when the program has ended;
                // until then the thread waits on the pipe.
                repeater = std::thread(repeat_signal, tracer_pid[0], trace,
                                       RepeatedSignal{job.signal, job.every_ms, job.end_within_ms});
            }
            FaultRun faulty = run(options, &site);
            // Joined before the pipe is closed and the trace removed, because the thread uses
            // both.
            if (repeater.joinable()) repeater.join();
            for (int fd : tracer_pid)
                if (fd >= 0) close(fd);
            bool handled = handler_at_delivery(trace, job.signal);
            long delivered, ended;
            delivery_and_end(trace, job.signal, &delivered, &ended);
            unlink(trace.c_str());
            // Stays -1 unless the trace shows both the delivery and the end.
            if (delivered >= 0 && ended >= 0) job.took_ms = ended - delivered;
            // A run stopped at the bound is a defect whatever the trace says. The time limit then
            // applies to repeated signals that met a handler: with a limit of 500 ms, an end after
            // 499 passes on to the judge and one after 500 is a defect.
            if (faulty.code < 0)
                job.verdict = {Verdict::Kind::kDefect, "still running at the bound"};
            else if (job.every_ms > 0 && handled && delivered >= 0 &&
                     (ended < 0 || job.took_ms >= job.end_within_ms))
                job.verdict = {Verdict::Kind::kDefect,
                               "still running " + std::to_string(job.end_within_ms) +
                                   " ms after the first of the signal every " +
                                   std::to_string(job.every_ms) + " ms (ended after " +
                                   std::to_string(job.took_ms) + " ms)"};
            else
                job.verdict = judge(faulty, clean, site, job.signal, handled);
        });
        std::map<std::string, long> slowest;
        for (const Job &job : jobs) {
            const SyscallSite &site = sites[job.at];
            std::string signal = signal_name(job.signal);
            if (job.every_ms == 0) {
                matrix.add_row(flow.program + " " + site.call + " " + signal,
                               flow.program + ": " + site.call + " #" + std::to_string(site.when) +
                                   " " + signal + " (" + site.line + ")",
                               job.verdict);
                continue;
            }
            std::string repeat = signal + " every " + std::to_string(job.every_ms) + " ms";
            // A repeated signal gets one row for all calls, while single signals are split by
            // call.
            matrix.add_row(flow.program + " " + repeat,
                           flow.program + ": from " + site.call + " #" + std::to_string(site.when) +
                               " " + repeat + " (" + site.line + ")",
                           job.verdict);
            // A new entry starts at 0, so the -1 of a run without times does not show up as the
            // slowest.
            long &took = slowest[repeat];
            took = std::max(took, job.took_ms);
        }
        for (const auto &entry : slowest)
            matrix.note(flow.program + ", " + entry.first + ": ended at most " +
                        std::to_string(entry.second) + " ms after the first");
    }
    return publish_matrix(matrix, name, error);
}

} // namespace harness
