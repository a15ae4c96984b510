// Host stand-in of the platform's 8-bit string: NUL-terminated bytes,
// normally UTF-8.
#pragma once

#include <stddef.h>

#include <utils/Errors.h>

namespace android {

// Its bytes are kept with malloc and realloc, as the platform's are: a
// growth that finds no memory makes append() return NO_MEMORY, and operator
// new's handler never hears of it.
class String8 {
public:
    String8() = default;
    String8(String8 &&other) noexcept;
    String8 &operator=(String8 &&other) noexcept;
    String8(const String8 &) = delete;
    String8 &operator=(const String8 &) = delete;
    ~String8();

    status_t append(const char *text);
    // Appends `length` bytes of `text`.
    status_t append(const char *text, size_t length);
    // Empties the string; its storage stays for what is appended next.
    void clear() { size_ = 0; }

    size_t size() const { return size_; }
    // The bytes, ended by a 0.
    operator const char *() const { return size_ == 0 ? "" : data_; }

private:
    char *data_ = nullptr; // size_ bytes and a 0, in capacity_ bytes
    size_t size_ = 0;
    size_t capacity_ = 0;
};

} // namespace android
