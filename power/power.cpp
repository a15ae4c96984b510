// The power module: the record the platform's module loader finds under HMI,
// its start-up and screen entry points, and boost pulses on hints 2 and 4.

#define LOG_TAG "VQ PowerHAL"

#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <hardware/hardware.h>
#include <hardware/power.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include "governor.h"
#include "power_record.h"

namespace {

constexpr int kHintInteraction = 2;
constexpr int kHintBoost = 4;

hw_module_methods_t power_module_methods; // no open operation

void on_module_init(power_module_t *) {
    load_governor_name();
    tune_governor();
}

void on_set_interactive(power_module_t *, int on) {
    apply_screen_sampling(on);
}

// Called with hint_mutex held and no boostpulse file open: opens the running
// governor's boostpulse file and re-tunes the governor for it. The first
// failure since the flag was last cleared is reported once.
void open_pulse_file(PowerModuleRecord *module) {
    if (load_governor_name() != 0) {
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "Can't read scaling governor.");
        module->pulse_failure_noted = 1;
        return;
    }

    char name[kGovernorNameSize];
    const char *path = boostpulse_path(current_governor(name));
    int open_errno = 0;
    if (path != nullptr) {
        module->pulse_fd = open(path, O_WRONLY | O_CLOEXEC);
        open_errno = errno;
    }

    if (module->pulse_fd < 0) {
        if (!module->pulse_failure_noted) {
            char text[kErrorTextSize];
            if (path == nullptr)
                __android_log_print(ANDROID_LOG_ERROR, LOG_TAG,
                                    "No boostpulse interface for governor '%s'", name);
            else
                __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "Can't open %s: %s", path,
                                    describe_error(open_errno, text));
        }
        module->pulse_failure_noted = 1;
        return;
    }
    tune_governor();
    __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, "Opened %s boostpulse interface", name);
}

// Writes the decimal text of `value` to the end of `buf`; returns its start.
char *format_decimal(int value, char *end) {
    uint32_t magnitude =
        value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    char *p = end;
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) *--p = '-';
    return p;
}

// The pulse is written with hint_mutex held, so no other thread can close
// or reuse the descriptor under the write.
void on_power_hint(power_module_t *base, power_hint_t hint, void *data) {
    if (hint != kHintInteraction && hint != kHintBoost) return;
    PowerModuleRecord *module = reinterpret_cast<PowerModuleRecord *>(base);

    pthread_mutex_lock(&module->hint_mutex);
    if (module->pulse_fd < 0) open_pulse_file(module);
    if (module->pulse_fd >= 0) {
        // data is a number, never dereferenced; its low 32 bits are the value.
        int value =
            data == nullptr
                ? 1
                : static_cast<int>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data)));
        char buf[kErrorTextSize];
        char *text = format_decimal(value, buf + sizeof buf);
        if (write(module->pulse_fd, text, static_cast<size_t>(buf + sizeof buf - text)) < 0) {
            char error[kErrorTextSize];
            __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "Error writing to boostpulse: %s\n",
                                describe_error(errno, error));
            close(module->pulse_fd);
            module->pulse_fd = -1;
            module->pulse_failure_noted = 0;
        }
    }
    pthread_mutex_unlock(&module->hint_mutex);
}

} // namespace

extern "C" {
// Standard C++17 aggregate initialisation, in field order.
__attribute__((visibility("default"))) PowerModuleRecord HAL_MODULE_INFO_SYM = {
    {
        {
            HARDWARE_MODULE_TAG,          // tag
            POWER_MODULE_API_VERSION_0_2, // module_api_version
            HARDWARE_HAL_API_VERSION,     // hal_api_version
            POWER_HARDWARE_MODULE_ID,     // id
            "VQ Power HAL",               // name
            "The Velmora Project",        // author
            &power_module_methods,        // methods
            nullptr,                      // dso
            {0},                          // reserved
        },
        on_module_init,     // init
        on_set_interactive, // setInteractive
        on_power_hint,      // powerHint
    },
    PTHREAD_MUTEX_INITIALIZER, // hint_mutex
    -1,                        // pulse_fd
    0,                         // pulse_failure_noted
};
}
