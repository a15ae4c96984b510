// UTF-16 to UTF-8 for the names and descriptors that "list" prints.

#include <stddef.h>

#include <string>

#include "narrow.h"

namespace {

bool is_high_surrogate(char16_t unit) {
    return unit >= 0xd800 && unit <= 0xdbff;
}

bool is_low_surrogate(char16_t unit) {
    return unit >= 0xdc00 && unit <= 0xdfff;
}

void append_utf8(std::string *out, char32_t code) {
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

} // namespace

android::String8 narrow_to_string8(const android::String16 &text) {
    const char16_t *units = static_cast<const char16_t *>(text);
    size_t count = text.size();
    std::string bytes;
    bytes.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        char16_t unit = units[i];
        if (unit == 0) continue; // a 0 unit would end the printed text early
        if (is_high_surrogate(unit) && i + 1 < count && is_low_surrogate(units[i + 1])) {
            append_utf8(&bytes, 0x10000 + ((unit - 0xd800) << 10) + (units[i + 1] - 0xdc00));
            ++i;
        } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
            append_utf8(&bytes, 0xfffd);
        } else {
            append_utf8(&bytes, unit);
        }
    }
    android::String8 result;
    result.append(bytes.c_str());
    return result;
}
