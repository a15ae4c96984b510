// Asking a Binder object for its interface descriptor.

#include <stdint.h>

#include <binder/IBinder.h>
#include <binder/Parcel.h>

#include "descriptor.h"

namespace {

constexpr uint32_t kInterfaceTransaction = 0x5f4e5446; // '_NTF'

} // namespace

android::String16 query_interface_descriptor(const android::sp<android::IBinder> &binder) {
    if (binder == nullptr) return android::String16();
    android::Parcel data, reply;
    if (binder->transact(kInterfaceTransaction, data, &reply, 0) != 0) return android::String16();
    return reply.readString16();
}
