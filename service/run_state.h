// The state of one run of the service tool, shared by the commands and the
// reader of a call's argument words.
#pragma once

#include <binder/IServiceManager.h>
#include <utils/StrongPointer.h>

struct RunState {
    android::sp<android::IServiceManager> manager;
    bool show_usage = false; // write the usage text when the command ends
    int status = 0;          // the exit status: 0, 10 or 20
    int cursor = 0;          // index of the next command-line word to read
};
