// Starting and stopping the simulated service manager for a test.

#include "manager_peer.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host_env.h"

namespace {

// Its ready line may wait for the driver to let go of the last manager.
constexpr int kStartMs = harness::kChildWaitMs;

} // namespace

bool kernel_mode() {
    return strcmp(harness::env_or("KERNEL_BINDER", "0"), "1") == 0;
}

ManagerPeer::ManagerPeer(const Words &entries, const Words &manager_options) {
    char pattern[] = "/tmp/servicemanager.XXXXXX";
    dir_ = mkdtemp(pattern);
    log_ = dir_ + "/log";
    harness::ChildOptions options;
    options.argv = {harness::env_or("SERVICEMANAGER_BIN", "servicemanager"), "--log", log_};
    options.argv.insert(options.argv.end(), manager_options.begin(), manager_options.end());
    if (kernel_mode()) {
        options.argv.push_back("--kernel");
    } else {
        socket_ = dir_ + "/binder";
        options.argv.push_back(socket_);
    }
    options.argv.insert(options.argv.end(), entries.begin(), entries.end());
    options.unset_env = {"HOST_BINDER_SOCKET"};
    options.emulated = false; // a peer: a program of the host in a cross build's tests
    options.out = harness::Stream::kPipe;
    options.err = harness::Stream::kInherit;
    process_.reset(new harness::ChildProcess(options));
    // The manager prints one line once it serves.
    std::string line;
    EXPECT_TRUE(process_->read_line(&line, kStartMs)) << "the service manager did not start";
}

ManagerPeer::~ManagerPeer() {
    process_->signal(SIGTERM);
    EXPECT_TRUE(process_->wait(kStartMs)) << "the service manager did not stop";
    EXPECT_EQ(process_->exit_code(), 0) << "the service manager ended with " << process_->status();
    unlink(log_.c_str());
    if (!socket_.empty()) unlink(socket_.c_str());
    rmdir(dir_.c_str());
}

std::string ManagerPeer::log() const {
    return harness::read_file(log_);
}

void ManagerPeer::clear_log() const {
    EXPECT_EQ(truncate(log_.c_str(), 0), 0) << strerror(errno);
}
