// The agent's one process-wide state, shared by the lifecycle in main.cpp,
// the request handler and the stop-signal handler, which get no context.

#pragma once

#include <signal.h>
#include <stdint.h>

struct AgentState {
    char *passkey;                     // owned copy of the passkey argument, or null
    int32_t delay_seconds;             // wait before answering; 0 or less: none
    int32_t reject_requests;           // 1: refuse every pairing request
    volatile sig_atomic_t interrupted; // 1 once SIGINT or SIGTERM arrived
    int32_t detached;                  // 1 once released or the daemon left the bus
};

// Zero-filled at start; each field is only ever set, never cleared.
extern AgentState agent_state;
