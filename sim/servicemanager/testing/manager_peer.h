// Test fixture: the service manager as a child process, on a socket in a
// fresh temporary folder or (KERNEL_BINDER=1) on the kernel driver, logging
// every transaction it receives to a file in that folder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

using Words = std::vector<std::string>;

// True when the tests run against the kernel driver: KERNEL_BINDER=1.
bool kernel_mode();

// The manager program (SERVICEMANAGER_BIN) serving `entries`, each
// NAME:DESCRIPTOR[:BEHAVIOUR], with the program's `options` (such as
// --manager-status N); stopped, and its folder removed, on destruction.
// In kernel mode it is the driver's context manager: one at a time, and the
// destructor waits until it has exited.
class ManagerPeer {
public:
    explicit ManagerPeer(const Words &entries, const Words &options = {});
    ~ManagerPeer();
    // The value for HOST_BINDER_SOCKET; null in kernel mode, where clients
    // must find the driver.
    const char *socket() const { return socket_.empty() ? nullptr : socket_.c_str(); }
    std::string log() const;
    void clear_log() const;
    // True while the manager process runs.
    bool alive() { return process_->running(); }

private:
    std::string dir_, socket_, log_;
    std::unique_ptr<harness::ChildProcess> process_;
};
