// The state of one run of the service tool, shared by the commands and the
// reader of a call's argument words.
#pragma once

#include <binder/IServiceManager.h>
#include <binder/TextOutput.h>
#include <utils/StrongPointer.h>

struct RunState {
    android::sp<android::IServiceManager> manager;
    bool show_usage = false; // write the usage text when the command ends
    int status = 0;          // the exit status: 0, 10 or 20 (30 and 40: service.cpp)
    int cursor = 0;          // index of the next command-line word to read
    // The manager's answer was empty twice, and then it did not answer a
    // ping: it was lost on the way (ask_manager() in service.cpp).
    bool manager_lost = false;
};

// A command-line error: the message (and `word`, when given) as one line on
// standard error, exit status 10, and the usage text at the end of the run.
inline void report_usage_error(RunState *state, const char *message, const char *word = nullptr) {
    android::aerr << message;
    if (word != nullptr) android::aerr << word;
    android::aerr << "\n";
    state->status = 10;
    state->show_usage = true;
}
