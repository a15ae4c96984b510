// UTF-16 names and descriptors turned into 8-bit text for printing.
#pragma once

#include <utils/String16.h>
#include <utils/String8.h>

// UTF-8 of `text`: a surrogate pair becomes one character, an unpaired
// surrogate U+FFFD, and a 0 unit nothing.
android::String8 narrow_to_string8(const android::String16 &text);

// The same UTF-8, appended to *out.
void append_narrowed(android::String8 *out, const android::String16 &text);
