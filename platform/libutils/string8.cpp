// The host stand-in of android::String8: its storage, and appending to it.

#include <utils/String8.h>

#include <stdlib.h>
#include <string.h>

namespace android {

// Keeps the text in one heap buffer that a single object owns: size_ counts the bytes before the
// trailing 0, capacity_ the whole room. A move hands the buffer over and leaves the source empty,
// so it is freed once, and both appends end in the one that takes a length.
String8::String8(String8 &&other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
}

String8 &String8::operator=(String8 &&other) noexcept {
    if (this != &other) {
        free(data_);
        data_ = other.data_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        other.data_ = nullptr;
        other.size_ = other.capacity_ = 0;
    }
    return *this;
}

String8::~String8() {
    free(data_);
}

status_t String8::append(const char *text) {
    if (text == nullptr) return BAD_VALUE;
    return append(text, strlen(text));
}

status_t String8::append(const char *text, size_t length) {
    if (length == 0) return OK;
    if (text == nullptr) return BAD_VALUE;
    // Equality grows too, as the 0 needs a byte: with room 4 and size 1, 2 bytes fit but 3 do not.
    if (length >= capacity_ - size_) {
        // Room for the bytes and the 0 after them, doubled for what comes next.
        size_t need = size_ + length + 1;
        if (need <= size_) return NO_MEMORY;
        size_t capacity = need > (static_cast<size_t>(-1) >> 1) ? need : need * 2;
        char *grown = static_cast<char *>(realloc(data_, capacity));
        // A failed realloc leaves data_ valid, so the old text survives.
        if (grown == nullptr) return NO_MEMORY;
        data_ = grown;
        capacity_ = capacity;
    }
    memcpy(data_ + size_, text, length);
    size_ += length;
    data_[size_] = '\0';
    return OK;
}

} // namespace android
