// Appending to the host stand-in of android::String8.

#include <utils/String8.h>

namespace android {

status_t String8::append(const char *text) {
    if (text == nullptr) return BAD_VALUE;
    text_.append(text);
    return OK;
}

} // namespace android
