// The unique bus name of the connection that owns the Bluetooth daemon's
// name: the only peer whose calls the agent answers.

#pragma once

// The well-known bus name of the Bluetooth daemon.
constexpr char kDaemonName[] = "org.quillet";

// Records unique_name as the daemon's owner; null or "" means no owner.
void follow_daemon_owner(const char *unique_name);

// True when sender is the recorded owner.
bool is_daemon_owner(const char *sender);
