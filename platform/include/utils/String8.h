// Host stand-in of the platform's 8-bit string: NUL-terminated bytes,
// normally UTF-8.
#pragma once

#include <stddef.h>

#include <string>

#include <utils/Errors.h>

namespace android {

class String8 {
public:
    String8() = default;

    status_t append(const char *text);
    // Appends `length` bytes of `text`.
    status_t append(const char *text, size_t length);
    // Empties the string; its storage stays for what is appended next.
    void clear() { text_.clear(); }

    size_t size() const { return text_.size(); }
    operator const char *() const { return text_.c_str(); }

private:
    std::string text_;
};

} // namespace android
