// The state the agent's bus callbacks work on, handed to them as their libdbus
// user data, and the stop flag, the one thing the stop-signal handler sets.

#pragma once

#include <signal.h>
#include <stdint.h>

#include "daemon_owner.h"

struct AgentState {
    char *passkey;            // the passkey text, or null; main owns it
    int32_t delay_seconds;    // wait before answering; 0 or less: none
    int32_t reject_requests;  // 1: refuse every pairing request
    int32_t detached;         // 1 once released or the daemon left the bus
    int32_t lines_lost;       // 1 once a request line could not be written
    int32_t memory_short;     // 1 while a reply could not be made for want of memory
    DaemonOwner daemon_owner; // the only peer whose calls are answered
};

// 1 once SIGINT or SIGTERM arrived; zero at start, never cleared.
extern volatile sig_atomic_t agent_interrupted;
