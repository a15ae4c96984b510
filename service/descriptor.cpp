// Asking a Binder object for its interface descriptor.

#include <stdint.h>

#include <binder/IBinder.h>
#include <binder/Parcel.h>

#include "descriptor.h"

// Makes one blocking transaction with an empty request; callers cannot tell a null reference, a
// failure and an empty descriptor apart.
android::String16 query_interface_descriptor(const android::sp<android::IBinder> &binder) {
    if (binder == nullptr) return android::String16();
    android::Parcel data, reply;
    // Positive statuses fail too, whatever the reply holds.
    if (binder->transact(android::IBinder::INTERFACE_TRANSACTION, data, &reply, 0) != android::OK)
        return android::String16();
    return reply.readString16();
}
