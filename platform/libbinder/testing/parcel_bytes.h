// Test support: a parcel's data as bytes, to compare what a transaction
// carried with what was sent or expected.
#pragma once

#include <stdint.h>

#include <vector>

#include <binder/Parcel.h>

using Bytes = std::vector<uint8_t>;

inline Bytes bytes_of(const android::Parcel &parcel) {
    return Bytes(parcel.data(), parcel.data() + parcel.dataSize());
}
