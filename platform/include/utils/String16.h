// Host stand-in of the platform's UTF-16 string: a count of 16-bit units with
// a 0 unit after them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace android {

class String16 {
public:
    String16() = default;
    // Decodes UTF-8; each byte outside a valid sequence becomes U+FFFD.
    explicit String16(const char *utf8);
    String16(const char16_t *units, size_t count) : units_(units, count) {}

    size_t size() const { return units_.size(); }
    operator const char16_t *() const { return units_.c_str(); }

    bool operator==(const String16 &other) const { return units_ == other.units_; }
    bool operator!=(const String16 &other) const { return units_ != other.units_; }

private:
    friend class Parcel;
    // `count` units from the little-endian bytes at `bytes`, as a parcel holds
    // them: read straight into the string, with no copy on the way.
    String16(const uint8_t *bytes, size_t count);

    std::u16string units_;
};

} // namespace android
