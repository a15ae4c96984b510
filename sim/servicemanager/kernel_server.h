// The simulated service manager on the kernel Binder driver: the context
// manager, with each simulated service a local binder object of its own.
#pragma once

#include <signal.h>

#include "service_table.h"

// Becomes the context manager of /dev/binder, prints the ready line and
// serves `table` until *stop is set by SIGTERM or SIGINT. `log`, when not
// negative, gets one line per transaction. Returns the exit status.
int serve_kernel(const ServiceTable &table, int log, volatile sig_atomic_t *stop);
