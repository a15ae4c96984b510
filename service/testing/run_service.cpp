// Running the service tool for a test.

#include "run_service.h"

#include <string>

#include "host_env.h"

// Turns a test's words and socket choice into a child process run to its end: service_options()
// builds the command and environment, and run_service() then sets both streams on that result
// before starting it.
harness::ChildOptions service_options(const Words &words, const char *socket) {
    harness::ChildOptions options;
    options.argv = {harness::env_or("SERVICE_BIN", "service")};
    options.argv.insert(options.argv.end(), words.begin(), words.end());
    options.name = "service"; // getopt's messages name it
    // Null removes the variable, so a value in the test's own environment is not passed on; an
    // empty string still sets it.
    if (socket != nullptr)
        options.set_env = {std::string("HOST_BINDER_SOCKET=") + socket};
    else
        options.unset_env = {"HOST_BINDER_SOCKET"};
    return options;
}

harness::ChildResult run_service(const Words &words, const char *socket, harness::Stream out,
                                 harness::Stream err) {
    harness::ChildOptions options = service_options(words, socket);
    options.out = out;
    options.err = err;
    return harness::run_child(options);
}

std::string describe(const Words &words) {
    std::string text = "service";
    // Quotes keep an empty word visible: "a" and "" give service 'a' ''.
    for (const std::string &word : words)
        text += " '" + word + "'";
    return text;
}
