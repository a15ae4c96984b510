// The agent's command line: the option table, the usage text and the
// checks that must pass before the agent touches the bus.

#pragma once

// Values read from the command line, borrowed from argv.
struct AgentOptions {
    const char *adapter_name; // null: the default adapter
    const char *capability;
    const char *agent_path; // null: the default path
    const char *passkey;    // null: none given
    const char *device;     // null: adapter mode
};

// Writes the version and usage text to standard output.
void print_usage();

// Reads argv into options (whose capability holds its default on entry)
// and the delay and reject switch into agent_state.
// Returns -1 to go on, or the status to exit with at once.
int read_options(int argc, char **argv, AgentOptions *options);

// Returns 0 when every text that goes on the bus is valid UTF-8; otherwise
// writes one line naming the first bad one to standard error and returns 1.
int check_texts(const AgentOptions &options);
