// Test support: an end of the test's own on a private bus, for tests that
// drive the agent's code in-process.

#pragma once

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <string>

#include "private_bus.h"

// A connection of its own to the bus at address, registered; null on failure.
DBusConnection *join_bus(const std::string &address);

// Closes and releases a connection from join_bus(); null is left alone.
void leave_bus(DBusConnection *connection);

// A private bus with two ends of the test's own on it, the agent's and the
// daemon's: SetUp() joins them, TearDown() leaves them (a test may do both
// again for fresh ends).
class BusEndsTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    PrivateBus bus_;
    DBusConnection *agent_end_ = nullptr;
    DBusConnection *daemon_end_ = nullptr;
};
