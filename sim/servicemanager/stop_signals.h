// The service manager's stop signals, SIGTERM and SIGINT, kept blocked except
// while it waits, so none is lost between the test of its stop flag and the
// wait.
#pragma once

#include <signal.h>

// Blocks the stop signals; returns the mask to wait with (ppoll), which lets
// them through.
inline sigset_t block_stop_signals() {
    sigset_t stop_signals, waiting_mask;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigprocmask(SIG_BLOCK, &stop_signals, &waiting_mask);
    sigdelset(&waiting_mask, SIGTERM);
    sigdelset(&waiting_mask, SIGINT);
    return waiting_mask;
}
