// Starts and stops a private dbus-daemon (config in bus.conf) that accepts
// every message, so the agent and the simulated Bluetooth daemon meet as on
// the system bus.

#include "private_bus.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

constexpr int kStartTimeoutMs = 10000;

// Reads the first line the daemon prints on fd, or "" on timeout or EOF.
std::string read_address(int fd) {
    std::string line;
    char c;
    while (true) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, kStartTimeoutMs) <= 0) return "";
        if (read(fd, &c, 1) != 1) return "";
        if (c == '\n') return line;
        line += c;
    }
}

void remove_folder(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            unlink((dir + "/" + e->d_name).c_str());
    }
    closedir(d);
    rmdir(dir.c_str());
}

} // namespace

PrivateBus::PrivateBus() {
    char tmpl[] = "/tmp/agent-bus-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        error_ = std::string("mkdtemp: ") + strerror(errno);
        return;
    }
    dir_ = tmpl;
    spawn();
}

PrivateBus::~PrivateBus() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) remove_folder(dir_);
}

void PrivateBus::crash() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

bool PrivateBus::spawn() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error_ = std::string("pipe2: ") + strerror(errno);
        return false;
    }
    std::string address = "--address=unix:dir=" + dir_;
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        if (fds[1] == 3)
            fcntl(3, F_SETFD, 0);
        else
            dup2(fds[1], 3); // dup2 clears close-on-exec on the copy
        execlp("dbus-daemon", "dbus-daemon", "--config-file=" PRIVATE_BUS_CONFIG, address.c_str(),
               "--nofork", "--print-address=3", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    if (pid_ > 0) address_ = read_address(fds[0]);
    close(fds[0]);
    if (pid_ < 0 || address_.empty()) {
        error_ = "dbus-daemon did not start (is it installed?)";
        return false;
    }
    return true;
}
