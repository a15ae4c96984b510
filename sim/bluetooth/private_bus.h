// A private message bus for tests and the benchmark: a dbus-daemon of its
// own, with its socket in a temporary folder.

#pragma once

#include <memory>
#include <string>

#include "child_process.h"

// What the bus lets through.
enum class BusPolicy {
    kOpen, // every name owned, every message passed (bus.conf)
    // A stock system bus's policy, no name owned and no method call sent
    // but where a rule allows, with the Bluetooth daemon's policy file
    // (strict-bus.conf, quillet.conf); other users may connect.
    kStrict,
};

class PrivateBus {
public:
    // Starts dbus-daemon and waits for its address; ok() tells whether it
    // came up. The daemon dies with the thread that started it.
    explicit PrivateBus(BusPolicy policy = BusPolicy::kOpen);
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    bool ok() const { return daemon_ != nullptr && !address_.empty(); }
    const std::string &address() const { return address_; }
    const std::string &error() const { return error_; }
    // Kills the daemon at once, without its orderly goodbyes to clients.
    void crash();

private:
    bool spawn(BusPolicy policy);

    std::string dir_;
    std::string address_;
    std::string error_;
    std::unique_ptr<harness::ChildProcess> daemon_;
};
