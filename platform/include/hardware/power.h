// Host stand-in of the platform's power-module header: the record a power
// module exports, with its three entry points after the common header.
#pragma once

#include <hardware/hardware.h>

#ifdef __cplusplus
extern "C" {
#endif

#define POWER_MODULE_API_VERSION_0_2 HARDWARE_MAKE_API_VERSION(0, 2)
#define POWER_HARDWARE_MODULE_ID "power"

typedef enum {
    POWER_HINT_VSYNC = 0x00000001,
    POWER_HINT_INTERACTION = 0x00000002,
    POWER_HINT_VIDEO_ENCODE = 0x00000003,
    POWER_HINT_VIDEO_DECODE = 0x00000004,
} power_hint_t;

typedef struct power_module {
    struct hw_module_t common;
    void (*init)(struct power_module *module);
    void (*setInteractive)(struct power_module *module, int on);
    void (*powerHint)(struct power_module *module, power_hint_t hint, void *data);
} power_module_t;

#ifdef __cplusplus
}
#endif
