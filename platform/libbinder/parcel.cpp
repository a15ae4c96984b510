// The host stand-in of android::Parcel: little-endian items at 4-byte
// boundaries, zero padding, and reads that never leave the data.

#include <string.h>

#include <utility>

#include <binder/Parcel.h>

#include "byte_order.h"

namespace android {
namespace {

using binderwire::get_u32;
using binderwire::put_u32;

constexpr uint32_t kNullBinderType = 0x73622a85; // a flattened local binder, here always null
constexpr size_t kFlatObjectBytes = 24;          // type, flags, 8-byte binder, 8-byte cookie

// Rounds up to the next multiple of 4: 0 stays 0, 5 becomes 8, 8 stays 8.
size_t padded(size_t size) {
    return (size + 3) & ~static_cast<size_t>(3);
}

} // namespace

// Grows to at least double the old capacity, so a run of small appends does not copy the bytes
// each time. Pointers into the old bytes are stale after a growth.
void ParcelBytes::reserve(size_t size) {
    if (size <= capacity_) return;
    size_t capacity = capacity_ * 2 > size ? capacity_ * 2 : size;
    std::unique_ptr<uint8_t[]> heap(new uint8_t[capacity]);
    // The copy comes before heap_ is replaced, because bytes_ may point into the block that the
    // replacement frees.
    if (size_ != 0) memcpy(heap.get(), bytes_, size_);
    heap_ = std::move(heap);
    bytes_ = heap_.get();
    capacity_ = capacity;
}

void ParcelBytes::resize(size_t size) {
    reserve(size);
    // Bytes gained are zeroed even where the room was used before. The writers count on this for
    // their padding and for the 0 unit after a string.
    if (size > size_) memset(bytes_ + size_, 0, size - size_);
    size_ = size;
}

void ParcelBytes::assign(const uint8_t *bytes, size_t size) {
    // With size_ at 0, a growing reserve() copies no old bytes. A source inside these bytes is no
    // longer than the capacity, so reserve() returns early and the source stays valid for the
    // memmove.
    size_ = 0; // nothing to keep on the way
    reserve(size);
    if (size != 0) memmove(bytes_, bytes, size); // they may be these bytes
    size_ = size;
}

// Takes the heap bytes of *other, or copies its inline ones; *other is left
// empty, with its inline room.
void ParcelBytes::take(ParcelBytes *other) {
    if (other->heap_ != nullptr) {
        heap_ = std::move(other->heap_);
        // bytes_ must follow whichever store is in use, the heap block here and this object's own
        // inline_ below. Copying the pointer of *other would tie this object to the other's inline
        // room.
        bytes_ = heap_.get();
        capacity_ = other->capacity_;
    } else {
        heap_.reset();
        bytes_ = inline_;
        capacity_ = kInlineBytes;
        memcpy(inline_, other->inline_, other->size_);
    }
    size_ = other->size_;
    other->bytes_ = other->inline_;
    other->size_ = 0;
    other->capacity_ = kInlineBytes;
}

Parcel::Parcel(Parcel &&other) noexcept {
    *this = std::move(other);
}

Parcel &Parcel::operator=(Parcel &&other) noexcept {
    if (this == &other) return *this;
    data_ = std::move(other.data_);
    object_count_ = other.object_count_;
    first_offset_ = other.first_offset_;
    first_binder_ = other.first_binder_;
    offsets_ = std::move(other.offsets_);
    more_binders_ = std::move(other.more_binders_);
    position_ = other.position_;
    // The count is a plain number that a move leaves as it was, so it has to be zeroed here. This
    // also drops the other parcel's share of first_binder_, which was copied above.
    other.clearObjects();
    other.position_ = 0;
    return *this;
}

void Parcel::setDataPosition(size_t position) const {
    // Keeps position_ at or below the data size: with 8 bytes of data, 100 becomes 8.
    position_ = position < data_.size() ? position : data_.size();
}

void Parcel::clearObjects() {
    // first_offset_ keeps its old value, which readStrongBinder() cannot reach while the count is
    // 0.
    object_count_ = 0;
    first_binder_.clear();
    offsets_.clear();
    more_binders_.clear();
}

status_t Parcel::setData(const uint8_t *bytes, size_t size) {
    if (bytes == nullptr && size != 0) return BAD_VALUE;
    data_.assign(bytes, size);
    clearObjects();
    position_ = 0;
    return OK;
}

status_t Parcel::setDataWithObjects(const uint8_t *bytes, size_t size, std::vector<size_t> offsets,
                                    std::vector<sp<IBinder>> binders) {
    if (offsets.size() != binders.size()) return BAD_VALUE;
    return setDataWithObjects(bytes, size, offsets.data(), binders.data(), offsets.size());
}

status_t Parcel::setDataWithObjects(const uint8_t *bytes, size_t size, const size_t *offsets,
                                    const sp<IBinder> *binders, size_t count) {
    // Offsets must be multiples of 4, ascending, with 24 whole bytes for each object. In 52 bytes,
    // 4 and 28 pass, while 4 and 24 overlap and fail. Everything is checked before setData(), so a
    // refused call leaves the parcel as it was.
    for (size_t i = 0; i < count; ++i) {
        bool fits = offsets[i] % 4 == 0 && size >= kFlatObjectBytes &&
                    offsets[i] <= size - kFlatObjectBytes;
        if (!fits || (i > 0 && offsets[i] < offsets[i - 1] + kFlatObjectBytes)) return BAD_VALUE;
    }
    status_t status = setData(bytes, size);
    if (status != OK || count == 0) return status;
    first_offset_ = offsets[0];
    first_binder_ = binders[0];
    // A lone object needs neither vector. With more, offsets_ holds every offset, the first
    // included, but more_binders_ starts at the second object, so object i has its binder at i -
    // 1.
    if (count > 1) {
        offsets_.assign(offsets, offsets + count);
        more_binders_.assign(binders + 1, binders + count);
    }
    object_count_ = count;
    return OK;
}

void Parcel::freeData() {
    data_.clear();
    clearObjects();
    position_ = 0;
}

// Appends `size` bytes and zero padding to the next multiple of 4.
void Parcel::writePadded(const void *bytes, size_t size) {
    size_t start = data_.size();
    // Appends at the end of the data wherever the read position stands, and does not move that
    // position.
    data_.resize(start + padded(size));
    if (size != 0) memcpy(&data_[start], bytes, size);
}

status_t Parcel::writeInt32(int32_t value) {
    uint8_t word[4];
    put_u32(word, static_cast<uint32_t>(value));
    writePadded(word, sizeof(word));
    return OK;
}

status_t Parcel::writeString16(const String16 &text) {
    size_t count = text.size();
    // Keeps the byte size of the units and the 0 unit, (count + 1) * 2, within an int32_t.
    if (count > INT32_MAX / 2 - 1) return BAD_VALUE;
    // The length, then the units filled in place: the 0 unit and the padding
    // stay zero. One growth for the whole string.
    size_t start = data_.size();
    // For "ab" this adds 4 + padded(6) = 12 bytes.
    data_.resize(start + 4 + padded((count + 1) * 2));
    put_u32(&data_[start], static_cast<uint32_t>(count));
    uint8_t *units = data_.data() + start + 4;
    const char16_t *source = text;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (count != 0) memcpy(units, source, 2 * count); // the units as they are held
#else
    for (size_t i = 0; i < count; ++i) {
        units[2 * i] = static_cast<uint8_t>(source[i]);
        units[2 * i + 1] = static_cast<uint8_t>(source[i] >> 8);
    }
#endif
    return OK;
}

status_t Parcel::writeInterfaceToken(const String16 &descriptor) {
    writeInt32(0); // the policy word
    return writeString16(descriptor);
}

status_t Parcel::writeStrongBinder(const sp<IBinder> &binder) {
    // Only null can be written. It goes in as plain data and is not counted as an object;
    // readStrongBinder() knows it by its bytes.
    if (binder != nullptr) return BAD_VALUE;
    uint8_t object[24] = {};
    put_u32(object, kNullBinderType);
    writePadded(object, sizeof(object));
    return OK;
}

status_t Parcel::readInt32(int32_t *value) const {
    // On failure neither *value nor the position changes, which is why the overload below returns
    // 0 at the end of the data.
    if (dataAvail() < 4) return NOT_ENOUGH_DATA;
    *value = static_cast<int32_t>(get_u32(&data_[position_]));
    position_ += 4;
    return OK;
}

int32_t Parcel::readInt32() const {
    int32_t value = 0;
    readInt32(&value);
    return value;
}

// A length of -1 reads as an empty string with OK. When the length is refused, the position stays
// just after the length word and *text is untouched.
status_t Parcel::readString16(String16 *text) const {
    int32_t length = 0;
    status_t status = readInt32(&length);
    if (status != OK) return status;
    if (length == -1) {
        *text = String16();
        return OK;
    }
    size_t left = dataAvail();
    // Compared as counts of units, so a huge length cannot wrap a 32-bit size_t.
    if (length < 0 || left < 2 || static_cast<size_t>(length) > (left - 2) / 2) return BAD_VALUE;
    size_t count = static_cast<size_t>(length);
    *text = String16(&data_[position_], count);
    // The final padding may be missing from the data. Ten bytes holding a length of 2, two units
    // and the 0 unit would put the position at 12, and setDataPosition() holds it at 10.
    setDataPosition(position_ + padded((count + 1) * 2));
    return OK;
}

status_t Parcel::readStrongBinder(sp<IBinder> *binder) const {
    *binder = nullptr;
    if (dataAvail() < kFlatObjectBytes) return NOT_ENOUGH_DATA;
    for (size_t i = 0; i < object_count_; ++i) {
        // An object is found only when the position is exactly its offset; the data bytes there
        // are not looked at.
        if (objects()[i] != position_) continue;
        *binder = i == 0 ? first_binder_ : more_binders_[i - 1];
        position_ += kFlatObjectBytes;
        return OK;
    }
    // Not an object of the parcel: only the null object is plain data.
    static const uint8_t kNullObject[kFlatObjectBytes] = {0x85, 0x2a, 0x62, 0x73};
    // All 24 bytes must match, so a null object with other flags or a cookie is refused, and the
    // position stays put.
    if (memcmp(&data_[position_], kNullObject, kFlatObjectBytes) != 0) return BAD_VALUE;
    position_ += kFlatObjectBytes;
    return OK;
}

sp<IBinder> Parcel::readStrongBinder() const {
    sp<IBinder> binder;
    readStrongBinder(&binder);
    return binder;
}

String16 Parcel::readString16() const {
    String16 text;
    if (readString16(&text) != OK) return String16();
    return text;
}

} // namespace android
