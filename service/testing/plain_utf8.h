// Test support: UTF-16 to UTF-8 the plain way, a unit at a time with no fast
// path, as the tool narrows names and descriptors: a surrogate pair becomes
// one character, an unpaired surrogate U+FFFD, and a 0 unit nothing. The
// reference the line writer is held to.
#pragma once

#include <stddef.h>

#include <string>

inline void put_plain_utf8(std::string *out, char32_t code) {
    if (code < 0x80) {
        *out += static_cast<char>(code);
    } else if (code < 0x800) {
        *out += static_cast<char>(0xc0 | (code >> 6));
        *out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        *out += static_cast<char>(0xe0 | (code >> 12));
        *out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        *out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        *out += static_cast<char>(0xf0 | (code >> 18));
        *out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
        *out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        *out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

inline std::string plain_utf8(const char16_t *units, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        char32_t unit = units[i];
        bool high = unit >= 0xd800 && unit <= 0xdbff;
        bool low = unit >= 0xdc00 && unit <= 0xdfff;
        if (unit == 0) continue;
        if (high && i + 1 < count && units[i + 1] >= 0xdc00 && units[i + 1] <= 0xdfff) {
            put_plain_utf8(&out, 0x10000 + ((unit - 0xd800) << 10) + (units[i + 1] - 0xdc00));
            ++i;
        } else {
            put_plain_utf8(&out, high || low ? 0xfffd : unit);
        }
    }
    return out;
}
