// The line writer: a line of the tool's output made in one buffer and
// printed in one piece, with UTF-16 names and descriptors narrowed into it.
#pragma once

#include <stddef.h>

#include <binder/TextOutput.h>
#include <utils/Errors.h>
#include <utils/String16.h>
#include <utils/String8.h>

// UTF-8 of `text`: a surrogate pair becomes one character, an unpaired
// surrogate U+FFFD, and a 0 unit nothing.
android::String8 narrow_to_string8(const android::String16 &text);

// A line of text put together in the object itself and handed to a stream in
// one piece, with no heap allocation for a line of common length; a longer
// line goes on through a String8. A String8 that cannot grow goes to the
// new-handler, as a failed operator new does.
class TextLine {
public:
    // The room one block of narrowed units needs.
    static constexpr size_t kBlockBytes = 256;

    void clear();
    void append(const char *text, size_t size);
    void append_decimal(unsigned int value);
    // The UTF-8 of `text`, as narrow_to_string8() has it.
    void append_narrowed(const android::String16 &text);
    void append_to(android::String8 *out) const;
    // The stream's status.
    android::status_t print(android::TextOutput &out);

private:
    void spill();

    char bytes_[1024];
    size_t used_ = 0;
    android::String8 spill_; // the start of a line longer than bytes_, else empty
};
