// A private message bus for tests and the benchmark: a dbus-daemon of its
// own (config in bus.conf), with its socket in a temporary folder.

#pragma once

#include <memory>
#include <string>

#include "child_process.h"

class PrivateBus {
public:
    // Starts dbus-daemon and waits for its address; ok() tells whether it
    // came up. The daemon dies with the thread that started it.
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    bool ok() const { return daemon_ != nullptr && !address_.empty(); }
    const std::string &address() const { return address_; }
    const std::string &error() const { return error_; }
    // Kills the daemon at once, without its orderly goodbyes to clients.
    void crash();

private:
    bool spawn();

    std::string dir_;
    std::string address_;
    std::string error_;
    std::unique_ptr<harness::ChildProcess> daemon_;
};
