// Runs the agent under test as a child with its output in temporary files,
// so tests can compare every byte it wrote on each stream.

#include "agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

// Starts a program on a chosen system bus, then lets the caller signal it, wait for it up to a
// deadline and read what it has written so far. The constructor forks, and wait() reaps the child
// and keeps its raw status in wait_status_, where -1 means not yet reaped. signal() and the
// destructor check that value first, so they never send a signal to a pid that the system may have
// given to another process.
extern char **environ;

namespace {

// An unlinked temporary file that the child writes and the test reads.
int capture_file() {
    char path[] = "/tmp/agent-output-XXXXXX";
    int fd = mkostemp(path, O_CLOEXEC);
    if (fd >= 0) unlink(path);
    return fd;
}

std::string read_all(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    // pread leaves the file offset alone. The child shares that offset through fork, so a plain
    // read would move the place where its next write lands.
    for (off_t at = 0; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n)
        text.append(buf, n);
    return text;
}

std::vector<std::string> child_environment(const std::string &bus_address) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++) {
        // 24 is the length of the name with its "=". Inherited entries are dropped so that the
        // child finds one address, not two.
        if (strncmp(*e, "DBUS_SYSTEM_BUS_ADDRESS=", 24) != 0) env.push_back(*e);
    }
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus_address);
    return env;
}

// The pointers borrow from words, which must outlive the list and stay unchanged; execve needs the
// null at the end.
std::vector<char *> pointers(std::vector<std::string> &words) {
    std::vector<char *> list;
    for (std::string &w : words)
        list.push_back(&w[0]);
    list.push_back(nullptr);
    return list;
}

long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000;
}

} // namespace

std::string agent_binary() {
    const char *bin = getenv("AGENT_BIN");
    return bin != nullptr ? bin : "agent";
}

AgentProcess::AgentProcess(const std::vector<std::string> &args, const std::string &bus_address,
                           const std::string &binary, int closed) {
    std::vector<std::string> argv;
    const char *emulator = getenv("TARGET_EMULATOR");
    if (emulator != nullptr && *emulator != '\0') argv.push_back(emulator);
    argv.push_back(binary.empty() ? agent_binary() : binary);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = child_environment(bus_address);
    std::vector<char *> argv_list = pointers(argv), env_list = pointers(env);

    out_fd_ = capture_file();
    err_fd_ = capture_file();
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before prctl took effect sends no death signal, so a changed parent
        // pid ends the child here.
        if (getppid() != parent) _exit(127);
        // dup2 clears close-on-exec on the copies: 1 and 2 survive execve, while the capture
        // descriptors close.
        dup2(out_fd_, 1);
        dup2(err_fd_, 2);
        if (closed & kStdoutClosed) close(1);
        if (closed & kStderrClosed) close(2);
        execve(argv_list[0], argv_list.data(), env_list.data());
        _exit(127);
    }
}

AgentProcess::~AgentProcess() {
    if (pid_ > 0 && wait_status_ == -1) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
}

void AgentProcess::signal(int sig) const {
    if (pid_ > 0 && wait_status_ == -1) kill(pid_, sig);
}

// On a timeout the child is killed and reaped before false is returned, so status() then usually
// says "signal 9".
bool AgentProcess::wait(int timeout_ms) {
    if (pid_ <= 0) return false;
    long deadline = now_ms() + timeout_ms;
    while (wait_status_ == -1) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            wait_status_ = status;
            break;
        }
        if (now_ms() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &wait_status_, 0);
            return false;
        }
        usleep(2000);
    }
    return true;
}

std::string AgentProcess::status() const {
    if (wait_status_ == -1) return "running";
    if (WIFEXITED(wait_status_)) return "exit " + std::to_string(WEXITSTATUS(wait_status_));
    return "signal " + std::to_string(WTERMSIG(wait_status_));
}

std::string AgentProcess::out() const {
    return read_all(out_fd_);
}

std::string AgentProcess::err() const {
    return read_all(err_fd_);
}

bool AgentProcess::wait_for_output(const std::string &text, int timeout_ms) {
    long deadline = now_ms() + timeout_ms;
    while (out().find(text) == std::string::npos) {
        if (now_ms() > deadline) return false;
        usleep(2000);
    }
    return true;
}

// Takes the field without its colon: for "VmRSS", a line "VmRSS:  1234 kB" gives 1234. Returns -1
// when the field is absent or the process has been reaped.
long AgentProcess::memory_kb(const char *field) const {
    std::string path = "/proc/" + std::to_string(pid_) + "/status";
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr) return -1;
    char line[256];
    long kb = -1;
    size_t len = strlen(field);
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, field, len) == 0 && line[len] == ':') kb = atol(line + len + 1);
    }
    fclose(f);
    return kb;
}
