// The agent's command line: the option table, the usage text and the
// checks that must pass before the agent touches the bus.

#pragma once

#include <stdint.h>

// Values read from the command line; the texts are borrowed from argv.
struct AgentOptions {
    const char *adapter_name; // null: the default adapter
    const char *capability;
    const char *agent_path;  // null: the default path
    const char *passkey;     // null: none given
    const char *device;      // null: adapter mode
    int32_t delay_seconds;   // wait before answering; 0 or less: none
    int32_t reject_requests; // 1: refuse every pairing request
};

// Writes the version and usage text to standard output and returns status;
// when the text could not be written whole, says so in one line on standard
// error and returns 1.
int print_usage(int status);

// Reads argv into options (which hold their defaults on entry).
// Returns -1 to go on, or the status to exit with at once.
int read_options(int argc, char **argv, AgentOptions *options);

// Returns 0 when every text that goes on the bus is valid UTF-8; otherwise
// writes one line naming the first bad one to standard error and returns 1.
int check_texts(const AgentOptions &options);
