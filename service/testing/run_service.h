// Test support: one run of the service tool, the real binary (SERVICE_BIN),
// under the target's emulator where one is set.
#pragma once

#include "child_process.h"
#include "manager_peer.h"

// The options that run the tool with `words` as "service", with
// HOST_BINDER_SOCKET set to `socket` (unset when null), its output captured.
harness::ChildOptions service_options(const Words &words, const char *socket);

// The command line `words` make, for a failure's context: service 'a' 'b'.
std::string describe(const Words &words);

// Runs the tool with `words` as "service", with HOST_BINDER_SOCKET set to
// `socket` (unset when null), to its end; `out` and `err` say what becomes of
// its standard output and error (captured by default).
harness::ChildResult run_service(const Words &words, const char *socket,
                                 harness::Stream out = harness::Stream::kCapture,
                                 harness::Stream err = harness::Stream::kCapture);
