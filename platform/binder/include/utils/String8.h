// Host stand-in of the platform's 8-bit string: NUL-terminated bytes,
// normally UTF-8.
#pragma once

#include <stddef.h>

#include <string>

#include <utils/Errors.h>

namespace android {

// Wraps a std::string for callers that want C strings; a null pointer given to the constructor
// becomes empty text, so the pointers handed out are never null.
class String8 {
public:
    String8() = default;
    explicit String8(const char *text) : text_(text != nullptr ? text : "") {}

    status_t append(const char *text);
    status_t append(const char *text, size_t length);

    size_t size() const { return text_.size(); }
    size_t length() const { return text_.size(); }
    // The pointer belongs to this object and holds only until the text changes.
    const char *string() const { return text_.c_str(); }
    const char *c_str() const { return text_.c_str(); }
    operator const char *() const { return text_.c_str(); }

private:
    std::string text_;
};

} // namespace android
