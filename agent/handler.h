// The agent's two bus callbacks: the message function of its object path
// and the connection filter that notices the daemon leaving the bus.

#pragma once

#include <dbus/dbus.h>

// Answers the six methods of "org.quillet.Agent" from the AgentState that
// user_data points to; calls from anyone but the daemon's owner get
// AccessDenied.
DBusHandlerResult handle_agent_message(DBusConnection *connection, DBusMessage *message,
                                       void *user_data);

// Follows the bus driver's NameOwnerChanged for "org.quillet" in the
// AgentState that user_data points to, and sets its detached when the name
// loses its owner. Never consumes.
DBusHandlerResult watch_daemon_exit(DBusConnection *connection, DBusMessage *message,
                                    void *user_data);
