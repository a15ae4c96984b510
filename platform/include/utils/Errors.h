// Status codes of the host stand-in of the platform's utility library: 0 for
// success, negative errno-style values for failures.
#pragma once

#include <errno.h>
#include <stdint.h>

namespace android {

typedef int32_t status_t;

enum {
    OK = 0,
    NO_MEMORY = -ENOMEM,
    BAD_VALUE = -EINVAL,
    NOT_ENOUGH_DATA = -ENODATA,
    DEAD_OBJECT = -EPIPE,
    UNKNOWN_TRANSACTION = -EBADMSG,
};

} // namespace android
