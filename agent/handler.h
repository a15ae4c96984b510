// The agent's two bus callbacks: the message function of its object path
// and the connection filter that notices the daemon leaving the bus.

#pragma once

#include <dbus/dbus.h>

// Answers the six methods of "org.quillet.Agent" from agent_state; calls
// from anyone but the daemon's owner get AccessDenied. No user data.
DBusHandlerResult handle_agent_message(DBusConnection *connection, DBusMessage *message,
                                       void *user_data);

// Follows the bus driver's NameOwnerChanged for "org.quillet" and sets
// agent_state.detached when the name loses its owner. Never consumes.
DBusHandlerResult watch_daemon_exit(DBusConnection *connection, DBusMessage *message,
                                    void *user_data);
