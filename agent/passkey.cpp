// Passkey text to number with the same result on 32-bit and 64-bit hosts
// (a plain strtoul would saturate at 2^64 - 1 on a 64-bit host).

#include "passkey.h"

#include <ctype.h>

uint32_t passkey_number(const char *text) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (isspace(*p))
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';

    uint64_t value = 0;
    bool overflow = false;
    for (; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + (*p - '0');
        if (value > UINT32_MAX) {
            overflow = true;
            value = UINT32_MAX; // keeps the product below 2^64
        }
    }
    if (overflow) return UINT32_MAX;
    return negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(value))
                    : static_cast<uint32_t>(value);
}
