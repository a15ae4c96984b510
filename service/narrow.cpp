// UTF-16 to UTF-8 for the names and descriptors that "list" prints.

#include <stddef.h>

#include <algorithm>

#include "narrow.h"

namespace {

bool is_high_surrogate(char16_t unit) {
    return unit >= 0xd800 && unit <= 0xdbff;
}

bool is_low_surrogate(char16_t unit) {
    return unit >= 0xdc00 && unit <= 0xdfff;
}

// Writes the UTF-8 of `code` at `out`, which has room for 4 bytes; returns
// how many it wrote.
size_t put_utf8(char *out, char32_t code) {
    if (code < 0x80) {
        out[0] = static_cast<char>(code);
        return 1;
    }
    if (code < 0x800) {
        out[0] = static_cast<char>(0xc0 | (code >> 6));
        out[1] = static_cast<char>(0x80 | (code & 0x3f));
        return 2;
    }
    if (code < 0x10000) {
        out[0] = static_cast<char>(0xe0 | (code >> 12));
        out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out[2] = static_cast<char>(0x80 | (code & 0x3f));
        return 3;
    }
    out[0] = static_cast<char>(0xf0 | (code >> 18));
    out[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    out[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out[3] = static_cast<char>(0x80 | (code & 0x3f));
    return 4;
}

} // namespace

// The text goes out through a buffer on the stack, a block of units at a
// time: no copy of the whole text is made on the way.
void append_narrowed(android::String8 *out, const android::String16 &text) {
    const char16_t *units = static_cast<const char16_t *>(text);
    size_t count = text.size();
    char piece[256];
    for (size_t i = 0; i < count;) {
        // A unit takes at most 3 bytes, a pair 4 for its two: a block of a
        // quarter as many units as the piece has bytes always fits, with the
        // pair that may end it.
        size_t end = std::min(count, i + sizeof(piece) / 4);
        size_t used = 0;
        while (i < end) {
            char16_t unit = units[i++];
            // The common case, one byte as it is. A 0 unit would end the
            // printed text early: it is dropped.
            if (unit < 0x80) {
                if (unit != 0) piece[used++] = static_cast<char>(unit);
            } else if (is_high_surrogate(unit) && i < count && is_low_surrogate(units[i])) {
                used +=
                    put_utf8(piece + used, 0x10000 + ((unit - 0xd800) << 10) + (units[i] - 0xdc00));
                ++i;
            } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
                used += put_utf8(piece + used, 0xfffd);
            } else {
                used += put_utf8(piece + used, unit);
            }
        }
        out->append(piece, used);
    }
}

android::String8 narrow_to_string8(const android::String16 &text) {
    android::String8 result;
    append_narrowed(&result, text);
    return result;
}
