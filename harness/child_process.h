// Test support: a program run as a child process for a test or a benchmark,
// under the target's emulator where one is set, with its output captured
// stream by stream and its end awaited within a time bound. The child dies
// with the process that started it.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "bounds.h"

namespace harness {

// What becomes of one of the child's standard output streams.
enum class Stream {
    kCapture, // an unlinked temporary file, read back with out() / err()
    kPipe,    // a pipe, read line by line with read_line() (standard output only)
    kClose,   // closed: the program starts without it
    kNull,    // /dev/null
    kInherit, // the parent's
    // A copy of the caller's descriptor (ChildOptions::out_fd or err_fd),
    // which stays the caller's to close.
    kDescriptor,
};

// The exit status of a child whose before_exec hook failed.
constexpr int kBeforeExecFailed = 126;

struct ChildOptions {
    // argv[0] is the program's path; the rest are its arguments.
    std::vector<std::string> argv;
    // The argv[0] the program sees; empty: its path. Under the emulator it is
    // passed with -0.
    std::string name;
    // Variables set ("NAME=value") and removed ("NAME") in the child's
    // environment, which is otherwise the parent's.
    std::vector<std::string> set_env;
    std::vector<std::string> unset_env;
    // Run under $TARGET_EMULATOR when that is set: false for host programs
    // (simulated peers) in a cross build's tests.
    bool emulated = true;
    Stream out = Stream::kCapture;
    Stream err = Stream::kCapture;
    // Look the program up on $PATH, as a shell does, when argv[0] holds no
    // slash (a system program such as dbus-daemon).
    bool search_path = false;
    // The descriptors given for Stream::kDescriptor.
    int out_fd = -1;
    int err_fd = -1;
    // Standard input: kInherit, kClose or kNull (read-only).
    Stream in = Stream::kInherit;
    // Called in the child once its streams are in place, just before exec.
    // The parent may have threads, so it makes async-signal-safe calls only;
    // when it returns false the child ends with kBeforeExecFailed.
    std::function<bool()> before_exec;
};

class ChildProcess {
public:
    // Starts the child; started() tells whether fork and the streams worked
    // (an exec failure shows as exit status 127).
    explicit ChildProcess(const ChildOptions &options);
    // Kills the child if it still runs and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // True while the child runs (not yet reaped).
    bool running();
    // Sends `sig` unless the child has been reaped.
    void signal(int sig) const;
    // Waits for the end, seen the moment it comes (a child's time can be
    // measured with it); false on timeout, when the child is killed (and
    // reaped) instead.
    bool wait(int timeout_ms = kChildWaitMs);
    // Once ended: the exit status, or 128 + the signal that ended it; -1 before.
    int exit_code() const;
    // "exit N", "signal N", or "running".
    std::string status() const;
    // The resources the ended child used (wait4).
    const rusage &usage() const { return usage_; }
    // Everything written so far to a captured stream.
    std::string out() const;
    std::string err() const;
    // Waits until captured standard output holds `text`.
    bool wait_for_output(const std::string &text, int timeout_ms);
    // The next line (without its end) on a piped standard output; false on
    // end of file or timeout.
    bool read_line(std::string *line, int timeout_ms = kChildWaitMs);
    // The child's memory in kB from /proc ("VmRSS" or "VmHWM"); -1 if unknown.
    long memory_kb(const char *field = "VmRSS") const;
    // The processor time the running child has used so far, user and
    // system, in ms from /proc; -1 if unknown.
    long cpu_ms() const;

private:
    bool reap(int flags);
    bool wait_polling(int timeout_ms);

    pid_t pid_ = -1;
    int wait_status_ = -1;
    rusage usage_ = {};
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string pending_; // read from the pipe, not yet returned as a line
};

// Runs a child to its end (killed after `timeout_ms`) and returns it, output
// and status kept.
struct ChildResult {
    int code = -1; // exit status or 128 + signal; -1 when it could not start or timed out
    std::string out, err;
};
ChildResult run_child(const ChildOptions &options, int timeout_ms = kChildWaitMs);

} // namespace harness
