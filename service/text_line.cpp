// The line writer, and UTF-16 to UTF-8 for the names and descriptors that
// "list" prints.

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "text_line.h"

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

// Narrows the block of units from units[*i] on into `out`, which has
// TextLine::kBlockBytes of room, and moves *i past it; returns the bytes
// written. A unit takes at most 3 bytes, a pair 4 for its two: a block of a
// quarter as many units as that always fits, with the pair that may end it.
size_t narrow_block(const char16_t *units, size_t count, size_t *i, char *out) {
    size_t begin = *i, end = std::min(count, begin + TextLine::kBlockBytes / 4);
    // Most text is ASCII: the block is copied a unit a byte and checked on the
    // way; a block holding a 0 unit or anything past ASCII is narrowed again,
    // unit by unit.
    bool other = false;
    for (size_t k = begin; k < end; ++k) {
        char16_t unit = units[k];
        out[k - begin] = static_cast<char>(unit);
        other |= static_cast<char16_t>(unit - 1) >= 0x7f;
    }
    if (!other) {
        *i = end;
        return end - begin;
    }
    size_t used = 0, k = begin;
    while (k < end) {
        char16_t unit = units[k++];
        // One byte as it is. A 0 unit would end the printed text early: it is
        // dropped.
        if (unit < 0x80) {
            if (unit != 0) out[used++] = static_cast<char>(unit);
        } else if (is_high_surrogate(unit) && k < count && is_low_surrogate(units[k])) {
            used += put_utf8(out + used, 0x10000 + ((unit - 0xd800) << 10) + (units[k] - 0xdc00));
            ++k;
        } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
            used += put_utf8(out + used, 0xfffd);
        } else {
            used += put_utf8(out + used, unit);
        }
    }
    *i = k; // past a pair's second unit too
    return used;
}

// Appends to a String8, which grows with malloc: a growth that finds no
// memory is out of memory as a failed new is, and goes to the new-handler
// as operator new does, until it succeeds or there is no handler.
void append_or_out_of_memory(android::String8 *to, const char *bytes, size_t size) {
    while (to->append(bytes, size) != android::OK) {
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) abort();
        handler();
    }
}

} // namespace

android::String8 narrow_to_string8(const android::String16 &text) {
    TextLine line;
    line.append_narrowed(text);
    android::String8 result;
    line.append_to(&result);
    return result;
}

void TextLine::clear() {
    used_ = 0;
    spill_.clear();
}

// Moves the buffer's bytes to the spill, making room for another block.
void TextLine::spill() {
    append_or_out_of_memory(&spill_, bytes_, used_);
    used_ = 0;
}

void TextLine::append(const char *text, size_t size) {
    if (size > sizeof(bytes_) - used_) {
        spill();
        if (size > sizeof(bytes_)) {
            append_or_out_of_memory(&spill_, text, size);
            return;
        }
    }
    memcpy(bytes_ + used_, text, size);
    used_ += size;
}

void TextLine::append_decimal(unsigned int value) {
    char digits[16];
    size_t at = sizeof(digits);
    do {
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    append(digits + at, sizeof(digits) - at);
}

void TextLine::append_narrowed(const android::String16 &text) {
    const char16_t *units = static_cast<const char16_t *>(text);
    size_t count = text.size();
    for (size_t i = 0; i < count;) {
        if (sizeof(bytes_) - used_ < TextLine::kBlockBytes) spill();
        used_ += narrow_block(units, count, &i, bytes_ + used_);
    }
}

void TextLine::append_to(android::String8 *out) const {
    append_or_out_of_memory(out, spill_, spill_.size());
    append_or_out_of_memory(out, bytes_, used_);
}

android::status_t TextLine::print(android::TextOutput &out) {
    if (spill_.size() == 0) return out.print(bytes_, used_);
    spill();
    return out.print(spill_, spill_.size());
}
