// Starting and stopping the host service manager for a test.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "manager_peer.h"

namespace {

std::string read_file(const std::string &path) {
    std::string text;
    FILE *file = fopen(path.c_str(), "re");
    if (file == nullptr) return text;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), file)) > 0)
        text.append(buffer, got);
    fclose(file);
    return text;
}

std::vector<char *> argv_of(const Words &words) {
    std::vector<char *> argv;
    for (const std::string &word : words)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    return argv;
}

} // namespace

const char *env_or(const char *name, const char *fallback) {
    const char *value = getenv(name);
    return value != nullptr && value[0] != '\0' ? value : fallback;
}

pid_t spawn(const Words &argv, int out_fd, int err_fd, const char *socket, const char *name) {
    std::vector<char *> args = argv_of(argv);
    const char *path = argv[0].c_str();
    if (name != nullptr) args[0] = const_cast<char *>(name);
    pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (socket != nullptr)
        setenv("HOST_BINDER_SOCKET", socket, 1);
    else
        unsetenv("HOST_BINDER_SOCKET");
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execv(path, args.data());
    _exit(127);
}

bool kernel_mode() {
    return strcmp(env_or("KERNEL_BINDER", "0"), "1") == 0;
}

ManagerPeer::ManagerPeer(const Words &entries) {
    char pattern[] = "/tmp/servicemanager.XXXXXX";
    dir_ = mkdtemp(pattern);
    log_ = dir_ + "/log";
    Words argv = {env_or("SERVICEMANAGER_BIN", "servicemanager"), "--log", log_};
    if (kernel_mode()) {
        argv.push_back("--kernel");
    } else {
        socket_ = dir_ + "/binder";
        argv.push_back(socket_);
    }
    argv.insert(argv.end(), entries.begin(), entries.end());
    int ready[2];
    EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0) << strerror(errno);
    pid_ = spawn(argv, ready[1], 2, nullptr);
    close(ready[1]);
    // The manager prints one line once it listens.
    char line[256];
    FILE *out = fdopen(ready[0], "r");
    EXPECT_NE(fgets(line, sizeof(line), out), nullptr) << "the service manager did not start";
    fclose(out);
}

ManagerPeer::~ManagerPeer() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "manager status " << status;
    unlink(log_.c_str());
    if (!socket_.empty()) unlink(socket_.c_str());
    rmdir(dir_.c_str());
}

std::string ManagerPeer::log() const {
    return read_file(log_);
}

void ManagerPeer::clear_log() const {
    EXPECT_EQ(truncate(log_.c_str(), 0), 0) << strerror(errno);
}

bool ManagerPeer::alive() const {
    return waitpid(pid_, nullptr, WNOHANG) == 0;
}
