// The simulated service manager on the host socket: one connection per
// client process, frames answered in order; a malformed frame closes only its
// own connection.
#pragma once

#include <signal.h>

#include "service_table.h"

// Listens on the Unix socket at `path`, prints the ready line and serves
// `table` until *stop is set by SIGTERM or SIGINT, then removes the socket.
// `log`, when not negative, gets one line per transaction. Returns the exit
// status.
int serve_socket(const ServiceTable &table, const char *path, int log, volatile sig_atomic_t *stop);
