// Starts and stops a private dbus-daemon, so the agent and the simulated
// Bluetooth daemon meet as on the system bus: one that accepts every
// message (bus.conf), or one with a system bus's policy (strict-bus.conf).

#include "private_bus.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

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

PrivateBus::PrivateBus(BusPolicy policy) {
    char tmpl[] = "/tmp/agent-bus-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        error_ = std::string("mkdtemp: ") + strerror(errno);
        return;
    }
    dir_ = tmpl;
    // The strict bus is for other users too: its policy decides.
    if (policy == BusPolicy::kStrict && chmod(dir_.c_str(), 0755) != 0) {
        error_ = std::string("chmod: ") + strerror(errno);
        return;
    }
    spawn(policy);
}

PrivateBus::~PrivateBus() {
    if (daemon_ != nullptr) {
        daemon_->signal(SIGTERM);
        daemon_->wait();
    }
    if (!dir_.empty()) remove_folder(dir_);
}

void PrivateBus::crash() {
    if (daemon_ == nullptr) return;
    daemon_->signal(SIGKILL);
    daemon_->wait();
    daemon_.reset();
}

// The daemon is a host program even where the tests drive an emulated
// agent; it prints its address as its first line.
bool PrivateBus::spawn(BusPolicy policy) {
    harness::ChildOptions options;
    const char *config = policy == BusPolicy::kStrict ? STRICT_BUS_CONFIG : PRIVATE_BUS_CONFIG;
    options.argv = {"dbus-daemon", std::string("--config-file=") + config,
                    "--address=unix:dir=" + dir_, "--nofork", "--print-address=1"};
    options.search_path = true;
    options.emulated = false;
    options.out = harness::Stream::kPipe;
    options.err = harness::Stream::kInherit;
    daemon_ = std::make_unique<harness::ChildProcess>(options);
    if (!daemon_->started() || !daemon_->read_line(&address_, harness::kChildWaitMs) ||
        address_.empty()) {
        address_.clear();
        error_ = "dbus-daemon did not start (is it installed?)";
        return false;
    }
    return true;
}
