// Little-endian 32-bit words, as parcels and transport frames hold them.
#pragma once

#include <stdint.h>

namespace binderwire {

inline void put_u32(uint8_t *out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint32_t get_u32(const uint8_t *in) {
    return in[0] | (in[1] << 8) | (in[2] << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

} // namespace binderwire
