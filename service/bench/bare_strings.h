// The bare clients' strings in a parcel's bytes: a 32-bit count, then the
// UTF-16 units and a 0 unit, padded to 4 bytes. ASCII only: the benches'
// names are.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

inline uint32_t get_u32(const uint8_t *in) {
    uint32_t value;
    memcpy(&value, in, 4);
    return value;
}

// The text of the string at data + *offset, moving *offset past it.
inline std::string read_string(const uint8_t *data, size_t *offset) {
    uint32_t count = get_u32(data + *offset);
    std::string text;
    for (uint32_t i = 0; i < count; ++i)
        text += static_cast<char>(data[*offset + 4 + 2 * i]);
    *offset += 4 + ((2 * count + 2 + 3) & ~3u);
    return text;
}

// The bytes of `text` as a string of a parcel.
inline std::vector<uint8_t> string_data(const std::string &text) {
    std::vector<uint8_t> data(4 + ((2 * text.size() + 2 + 3) & ~size_t(3)), 0);
    uint32_t count = static_cast<uint32_t>(text.size());
    memcpy(data.data(), &count, 4);
    for (size_t i = 0; i < text.size(); ++i)
        data[4 + 2 * i] = static_cast<uint8_t>(text[i]);
    return data;
}
