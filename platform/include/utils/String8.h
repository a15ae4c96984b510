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

    size_t size() const { return text_.size(); }
    operator const char *() const { return text_.c_str(); }

private:
    std::string text_;
};

} // namespace android
