// Starts and stops a private dbus-daemon (config in bus.conf) that accepts
// every message, so the agent and the simulated Bluetooth daemon meet as on
// the system bus.

#include "private_bus.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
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
bool PrivateBus::spawn() {
    harness::ChildOptions options;
    options.argv = {"dbus-daemon", "--config-file=" PRIVATE_BUS_CONFIG,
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
