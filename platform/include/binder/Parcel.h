// Host stand-in of the platform's parcel: the data of one transaction, written
// and read as 4-byte aligned little-endian items. No read goes past the data.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include <binder/IBinder.h>
#include <utils/Errors.h>
#include <utils/String16.h>
#include <utils/StrongPointer.h>

namespace android {

class TextOutput;

// The bytes of a parcel: up to kInlineBytes in the parcel itself, so that the
// small parcels of most transactions take no heap allocation; more on the
// heap. New bytes are zero.
class ParcelBytes {
public:
    static constexpr size_t kInlineBytes = 128;

    ParcelBytes() = default;
    ParcelBytes(const ParcelBytes &other) { assign(other.data(), other.size()); }
    ParcelBytes(ParcelBytes &&other) noexcept { take(&other); }
    ParcelBytes &operator=(const ParcelBytes &other) {
        if (this != &other) assign(other.data(), other.size());
        return *this;
    }
    ParcelBytes &operator=(ParcelBytes &&other) noexcept {
        if (this != &other) take(&other);
        return *this;
    }

    const uint8_t *data() const { return bytes_; }
    uint8_t *data() { return bytes_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const uint8_t &operator[](size_t index) const { return bytes_[index]; }
    uint8_t &operator[](size_t index) { return bytes_[index]; }
    // Keeps the room it has.
    void clear() { size_ = 0; }
    void resize(size_t size);
    void assign(const uint8_t *bytes, size_t size);

private:
    void reserve(size_t size);
    void take(ParcelBytes *other);

    uint8_t *bytes_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = kInlineBytes;
    std::unique_ptr<uint8_t[]> heap_; // holds bytes_ when they outgrew inline_
    uint8_t inline_[kInlineBytes];
};

class Parcel {
public:
    Parcel() = default;
    Parcel(const Parcel &) = default;
    Parcel &operator=(const Parcel &) = default;
    // The data, the objects and their references go to the new parcel; the
    // one moved from is left empty, as a new parcel.
    Parcel(Parcel &&other) noexcept;
    Parcel &operator=(Parcel &&other) noexcept;

    const uint8_t *data() const { return data_.data(); }
    size_t dataSize() const { return data_.size(); }
    size_t dataPosition() const { return position_; }
    // The bytes left to read; 0, not a wrapped count, were the position ever
    // past the data.
    size_t dataAvail() const { return position_ < data_.size() ? data_.size() - position_ : 0; }
    void setDataPosition(size_t position) const;
    // Replaces the data with a copy of `size` bytes and rewinds; no objects.
    status_t setData(const uint8_t *bytes, size_t size);
    void freeData();

    // The offsets of the binder objects in the data, in increasing order.
    const size_t *objects() const { return object_count_ > 1 ? offsets_.data() : &first_offset_; }
    size_t objectsCount() const { return object_count_; }
    // A reply from the driver: the data, the offsets of its objects and one
    // reference for each object, held as long as the parcel holds the data.
    status_t setDataWithObjects(const uint8_t *bytes, size_t size, std::vector<size_t> offsets,
                                std::vector<sp<IBinder>> binders);
    // The same from `count` offsets and references; one object takes no
    // allocation.
    status_t setDataWithObjects(const uint8_t *bytes, size_t size, const size_t *offsets,
                                const sp<IBinder> *binders, size_t count);

    status_t writeInt32(int32_t value);
    status_t writeString16(const String16 &text);
    status_t writeInterfaceToken(const String16 &descriptor);
    // Only a null reference, as the null object; BAD_VALUE for any other: this
    // process has no objects of its own to send, on either transport.
    status_t writeStrongBinder(const sp<IBinder> &binder);

    // 0 when fewer than 4 bytes are left.
    int32_t readInt32() const;
    status_t readInt32(int32_t *value) const;
    // Empty for a length of -1 or a string that does not fit in the data.
    String16 readString16() const;
    status_t readString16(String16 *text) const;
    // The object at the read position: the reference it holds when it is one
    // of the parcel's objects, null for the null object. BAD_VALUE (and null)
    // for anything else; the position then stays put.
    sp<IBinder> readStrongBinder() const;
    status_t readStrongBinder(sp<IBinder> *binder) const;

    void print(TextOutput &to, uint32_t flags = 0) const;

private:
    void writePadded(const void *bytes, size_t size);

    void clearObjects();

    ParcelBytes data_;
    // The objects: the first, the only one of most replies, kept in the
    // parcel itself; with two or more, every offset in offsets_ and the
    // references after the first in more_binders_.
    size_t object_count_ = 0;
    size_t first_offset_ = 0;
    sp<IBinder> first_binder_;
    std::vector<size_t> offsets_;
    std::vector<sp<IBinder>> more_binders_;
    mutable size_t position_ = 0;
};

} // namespace android
