// Host stand-in of the platform's text streams: aout on standard output and
// aerr on standard error, each piece written as it is handed over.
#pragma once

#include <stddef.h>

#include <utils/Errors.h>

namespace android {

class TextOutput {
public:
    TextOutput() = default;
    virtual ~TextOutput() = default;
    // Writes the text; returns OK, or the stream's first write error (-errno):
    // once a write failed the stream writes nothing more, and says so to
    // every later print, one of no text included.
    virtual status_t print(const char *text, size_t length) = 0;

private:
    TextOutput(const TextOutput &) = delete;
    TextOutput &operator=(const TextOutput &) = delete;
};

extern TextOutput &aout;
extern TextOutput &aerr;

TextOutput &operator<<(TextOutput &to, const char *text);
TextOutput &operator<<(TextOutput &to, unsigned int value);

} // namespace android
