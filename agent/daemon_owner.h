// The unique bus name of the connection that owns the Bluetooth daemon's
// name: the only peer whose calls the agent answers.

#pragma once

// The well-known bus name of the Bluetooth daemon.
constexpr char kDaemonName[] = "org.quillet";

// A bus name has at most 255 characters; "" while the name has no owner.
struct DaemonOwner {
    char unique_name[256];
};

// Records unique_name as the daemon's owner; null or "" means no owner.
void follow_daemon_owner(DaemonOwner *owner, const char *unique_name);

// True when sender is the recorded owner.
bool is_daemon_owner(const DaemonOwner &owner, const char *sender);
