// The power module's record as the platform finds it under HMI: the
// platform's power-module record, then the state of the hint entry point.

#pragma once

#include <hardware/power.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

// Only on_power_hint touches the last three fields. The mutex type is a
// parameter only so that the layout can be checked with the device C
// library's one-word mutex wherever the module is compiled.
template <typename Mutex> struct RecordLayout {
    power_module_t base;
    Mutex hint_mutex;        // guards pulse_fd and pulse_failure_noted
    int pulse_fd;            // the open boostpulse file, or -1
    int pulse_failure_noted; // 1 once a hint found no boostpulse file
};
using PowerModuleRecord = RecordLayout<pthread_mutex_t>;

// The platform reads the record by its layout; pin it for both ABIs a device
// may build. 32-bit: 4-byte pointers after the 32-byte header fields.
struct OneWordMutex {
    int32_t word;
};
#if UINTPTR_MAX == 0xffffffffu
static_assert(offsetof(power_module_t, init) == 128, "init entry at 128");
static_assert(offsetof(power_module_t, setInteractive) == 132, "set-interactive entry at 132");
static_assert(offsetof(power_module_t, powerHint) == 136, "hint entry at 136");
static_assert(offsetof(PowerModuleRecord, hint_mutex) == 140, "hint mutex at 140");
static_assert(sizeof(RecordLayout<OneWordMutex>) == 152, "152-byte record with a one-word mutex");
#else
// LP64: 8-byte pointers and reserved words; the mutex is 8-byte aligned.
static_assert(offsetof(power_module_t, init) == 248, "init entry at 248");
static_assert(offsetof(power_module_t, setInteractive) == 256, "set-interactive entry at 256");
static_assert(offsetof(power_module_t, powerHint) == 264, "hint entry at 264");
static_assert(offsetof(PowerModuleRecord, hint_mutex) == 272, "hint mutex at 272");
#endif
