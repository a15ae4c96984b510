// UTF-8 to UTF-16 for the host stand-in of android::String16.

#include <string.h>

#include <utils/String16.h>

namespace android {
namespace {

// The length of the valid UTF-8 sequence at text (at most `left` bytes), with
// its code point in *code; 0 when no valid sequence starts there.
size_t decode_utf8(const unsigned char *text, size_t left, char32_t *code) {
    unsigned char lead = text[0];
    if (lead < 0x80) {
        *code = lead;
        return 1;
    }
    size_t length;
    unsigned char low = 0x80, high = 0xbf; // range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;  // no overlong forms
        if (lead == 0xed) high = 0x9f; // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;  // no overlong forms
        if (lead == 0xf4) high = 0x8f; // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (left < length || text[1] < low || text[1] > high) return 0;
    char32_t value = lead & (0x7f >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xc0) != 0x80) return 0;
        value = (value << 6) | (text[i] & 0x3f);
    }
    *code = value;
    return length;
}

} // namespace

String16::String16(const uint8_t *bytes, size_t count) : units_(count, u'\0') {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (count != 0) memcpy(&units_[0], bytes, 2 * count);
#else
    for (size_t i = 0; i < count; ++i)
        units_[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
#endif
}

String16::String16(const char *utf8) {
    if (utf8 == nullptr) return;
    const unsigned char *text = reinterpret_cast<const unsigned char *>(utf8);
    size_t left = strlen(utf8);
    units_.reserve(left);
    while (left > 0) {
        char32_t code = 0;
        size_t used = decode_utf8(text, left, &code);
        if (used == 0) {
            code = 0xfffd;
            used = 1;
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            units_.push_back(static_cast<char16_t>(0xd800 + (code >> 10)));
            units_.push_back(static_cast<char16_t>(0xdc00 + (code & 0x3ff)));
        } else {
            units_.push_back(static_cast<char16_t>(code));
        }
        text += used;
        left -= used;
    }
}

} // namespace android
