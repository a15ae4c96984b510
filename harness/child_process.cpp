// A child process for tests and benchmarks: fork, its streams, exec under the
// emulator, and a bounded wait.

#include "child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "host_env.h"

extern char **environ;

namespace harness {

namespace {

// An unlinked temporary file that the child writes and the parent reads.
int capture_file() {
    char path[] = "/tmp/child-output-XXXXXX";
    int fd = mkostemp(path, O_CLOEXEC);
    if (fd >= 0) unlink(path);
    return fd;
}

std::string read_all(int fd) {
    std::string text;
    if (fd < 0) return text;
    char buffer[65536];
    ssize_t got;
    for (off_t at = 0; (got = pread(fd, buffer, sizeof(buffer), at)) > 0; at += got)
        text.append(buffer, static_cast<size_t>(got));
    return text;
}

bool has_name(const std::string &entry, const std::string &name) {
    return entry.compare(0, name.size(), name) == 0 && entry.size() > name.size() &&
           entry[name.size()] == '=';
}

std::string name_of(const std::string &assignment) {
    return assignment.substr(0, assignment.find('='));
}

// The parent's environment less the removed and replaced names, plus the set ones.
std::vector<std::string> child_environment(const ChildOptions &options) {
    std::vector<std::string> dropped = options.unset_env;
    for (const std::string &entry : options.set_env)
        dropped.push_back(name_of(entry));
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        bool keep = true;
        for (const std::string &name : dropped)
            keep = keep && !has_name(entry, name);
        if (keep) env.push_back(entry);
    }
    env.insert(env.end(), options.set_env.begin(), options.set_env.end());
    return env;
}

std::vector<std::string> child_argv(const ChildOptions &options) {
    std::vector<std::string> argv;
    const char *emulator = options.emulated ? env_or("TARGET_EMULATOR", "") : "";
    if (emulator[0] != '\0') {
        argv.push_back(emulator);
        if (!options.name.empty()) argv.insert(argv.end(), {"-0", options.name});
    }
    argv.insert(argv.end(), options.argv.begin(), options.argv.end());
    return argv;
}

std::vector<char *> pointers(std::vector<std::string> &words) {
    std::vector<char *> list;
    for (std::string &word : words)
        list.push_back(&word[0]);
    list.push_back(nullptr);
    return list;
}

// The descriptor the child gets for `stream` as descriptor `target`: the
// parent's end is stored in *parent_fd. -1 for kClose and kInherit, -2 on failure.
// For kDescriptor, a copy of given_fd.
int child_end(Stream stream, int *parent_fd, int given_fd) {
    int pipe_fds[2];
    switch (stream) {
    case Stream::kCapture: return *parent_fd = capture_file(), *parent_fd < 0 ? -2 : *parent_fd;
    case Stream::kPipe:
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -2;
        *parent_fd = pipe_fds[0];
        return pipe_fds[1];
    case Stream::kNull: {
        int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        return fd < 0 ? -2 : fd;
    }
    case Stream::kDescriptor: {
        int fd = given_fd < 0 ? -1 : fcntl(given_fd, F_DUPFD_CLOEXEC, 0);
        return fd < 0 ? -2 : fd;
    }
    case Stream::kClose:
    case Stream::kInherit: return -1;
    }
    return -2;
}

// In the child: descriptor `target` becomes `fd`, or is closed for kClose.
void place(Stream stream, int fd, int target) {
    if (stream == Stream::kClose)
        close(target);
    else if (fd >= 0)
        dup2(fd, target);
}

} // namespace

ChildProcess::ChildProcess(const ChildOptions &options) {
    if (options.argv.empty()) return;
    std::vector<std::string> argv = child_argv(options), env = child_environment(options);
    const bool emulated = argv.size() > options.argv.size();
    if (!emulated && !options.name.empty()) argv[0] = options.name;
    std::string path = emulated ? argv[0] : options.argv[0];
    std::vector<char *> argv_list = pointers(argv), env_list = pointers(env);
    int out = child_end(options.out, &out_fd_, options.out_fd);
    int err = child_end(options.err, &err_fd_, options.err_fd);
    int in = options.in == Stream::kNull ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
    if (out != -2 && err != -2 && (in >= 0 || options.in != Stream::kNull)) {
        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            place(options.in, in, 0);
            place(options.out, out, 1);
            place(options.err, err, 2);
            if (options.before_exec && !options.before_exec()) _exit(kBeforeExecFailed);
            if (options.search_path)
                execvpe(path.c_str(), argv_list.data(), env_list.data());
            else
                execve(path.c_str(), argv_list.data(), env_list.data());
            _exit(127);
        }
    }
    // The parent keeps only its own ends: a captured file is both.
    if (out >= 0 && out != out_fd_) close(out);
    if (err >= 0 && err != err_fd_) close(err);
    if (in >= 0) close(in);
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && wait_status_ == -1) {
        kill(pid_, SIGKILL);
        reap(0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
}

bool ChildProcess::reap(int flags) {
    int status;
    pid_t got;
    while ((got = wait4(pid_, &status, flags, &usage_)) < 0 && errno == EINTR) {
    }
    if (got != pid_) return false;
    wait_status_ = status;
    return true;
}

bool ChildProcess::running() {
    return pid_ > 0 && wait_status_ == -1 && !reap(WNOHANG);
}

void ChildProcess::signal(int sig) const {
    if (pid_ > 0 && wait_status_ == -1) kill(pid_, sig);
}

namespace {

// How often a wait with nothing to block on looks again.
constexpr useconds_t kLookAgainUs = 2000;

} // namespace

// Polls for the end; for a kernel without pidfds (before 5.3).
bool ChildProcess::wait_polling(int timeout_ms) {
    long deadline = now_ms() + timeout_ms;
    while (wait_status_ == -1 && !reap(WNOHANG)) {
        if (now_ms() > deadline) {
            kill(pid_, SIGKILL);
            reap(0);
            return false;
        }
        usleep(kLookAgainUs);
    }
    return true;
}

bool ChildProcess::wait(int timeout_ms) {
    if (pid_ <= 0) return false;
    if (wait_status_ != -1) return true;
    // A pidfd becomes readable the moment the child ends, so the wait costs
    // no polling interval (benchmarks time their children with it).
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd < 0) return wait_polling(timeout_ms);
    pollfd polled = {pidfd, POLLIN, 0};
    long deadline = now_ms() + timeout_ms;
    int ready;
    while ((ready = poll(&polled, 1, static_cast<int>(std::max(0L, deadline - now_ms())))) < 0 &&
           errno == EINTR) {
    }
    close(pidfd);
    if (ready > 0 && reap(0)) return true;
    kill(pid_, SIGKILL);
    reap(0);
    return false;
}

int ChildProcess::exit_code() const {
    if (wait_status_ == -1) return -1;
    return WIFEXITED(wait_status_) ? WEXITSTATUS(wait_status_) : 128 + WTERMSIG(wait_status_);
}

std::string ChildProcess::status() const {
    if (wait_status_ == -1) return "running";
    if (WIFEXITED(wait_status_)) return "exit " + std::to_string(WEXITSTATUS(wait_status_));
    return "signal " + std::to_string(WTERMSIG(wait_status_));
}

std::string ChildProcess::out() const {
    return read_all(out_fd_);
}

std::string ChildProcess::err() const {
    return read_all(err_fd_);
}

bool ChildProcess::wait_for_output(const std::string &text, int timeout_ms) {
    long deadline = now_ms() + timeout_ms;
    while (out().find(text) == std::string::npos) {
        if (now_ms() > deadline) return false;
        usleep(kLookAgainUs);
    }
    return true;
}

bool ChildProcess::read_line(std::string *line, int timeout_ms) {
    long deadline = now_ms() + timeout_ms;
    size_t end;
    while ((end = pending_.find('\n')) == std::string::npos) {
        long left = deadline - now_ms();
        pollfd polled = {out_fd_, POLLIN, 0};
        if (out_fd_ < 0 || left <= 0 || poll(&polled, 1, static_cast<int>(left)) <= 0) return false;
        char buffer[4096];
        ssize_t got = read(out_fd_, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        pending_.append(buffer, static_cast<size_t>(got));
    }
    line->assign(pending_, 0, end);
    pending_.erase(0, end + 1);
    return true;
}

long ChildProcess::memory_kb(const char *field) const {
    return status_kb(std::to_string(pid_), field);
}

long ChildProcess::cpu_ms() const {
    std::string stat = read_file("/proc/" + std::to_string(pid_) + "/stat");
    // The name, field 2, is in parentheses and may hold blanks: the fields
    // after it are counted from its closing one. utime and stime are the
    // 14th and 15th, in clock ticks.
    size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return -1;
    unsigned long user = 0, system = 0;
    if (sscanf(stat.c_str() + name_end + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
               &user, &system) != 2)
        return -1;
    return static_cast<long>((user + system) * 1000 / sysconf(_SC_CLK_TCK));
}

ChildResult run_child(const ChildOptions &options, int timeout_ms) {
    ChildResult result;
    ChildProcess child(options);
    if (!child.started() || !child.wait(timeout_ms)) return result;
    result.code = child.exit_code();
    result.out = child.out();
    result.err = child.err();
    return result;
}

} // namespace harness
