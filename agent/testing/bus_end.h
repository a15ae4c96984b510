// Test support: an end of the test's own on a private bus, for tests that
// drive the agent's code in-process.

#pragma once

#include <dbus/dbus.h>

#include <string>

// A connection of its own to the bus at address, registered; null on failure.
DBusConnection *join_bus(const std::string &address);

// Closes and releases a connection from join_bus(); null is left alone.
void leave_bus(DBusConnection *connection);
