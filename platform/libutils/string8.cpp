// Appending to the host stand-in of android::String8.

#include <utils/String8.h>

namespace android {

status_t String8::append(const char *text) {
    if (text == nullptr) return BAD_VALUE;
    text_.append(text);
    return OK;
}

status_t String8::append(const char *text, size_t length) {
    if (length == 0) return OK;
    if (text == nullptr) return BAD_VALUE;
    text_.append(text, length);
    return OK;
}

} // namespace android
