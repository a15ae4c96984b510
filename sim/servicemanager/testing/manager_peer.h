// Test fixture: the service manager as a child process, on a socket in a
// fresh temporary folder or (KERNEL_BINDER=1) on the kernel driver, logging
// every transaction it receives to a file in that folder.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

using Words = std::vector<std::string>;

// The value of environment variable `name`, or `fallback` when unset or empty.
const char *env_or(const char *name, const char *fallback);

// Starts argv[0] with stdout on `out_fd` and stderr on `err_fd`, and
// HOST_BINDER_SOCKET set to `socket` (unset when null). `name`, when given,
// is the argv[0] it runs under. The child dies with the test.
pid_t spawn(const Words &argv, int out_fd, int err_fd, const char *socket,
            const char *name = nullptr);

// True when the tests run against the kernel driver: KERNEL_BINDER=1.
bool kernel_mode();

// The manager program (SERVICEMANAGER_BIN) serving `entries`, each
// NAME:DESCRIPTOR[:BEHAVIOUR]; stopped, and its folder removed, on destruction.
// In kernel mode it is the driver's context manager: one at a time, and the
// destructor waits until it has exited.
class ManagerPeer {
public:
    explicit ManagerPeer(const Words &entries);
    ~ManagerPeer();
    // The value for HOST_BINDER_SOCKET; null in kernel mode, where clients
    // must find the driver.
    const char *socket() const { return socket_.empty() ? nullptr : socket_.c_str(); }
    pid_t pid() const { return pid_; }
    std::string log() const;
    void clear_log() const;
    // True when the manager process still runs.
    bool alive() const;

private:
    std::string dir_, socket_, log_;
    pid_t pid_ = -1;
};
