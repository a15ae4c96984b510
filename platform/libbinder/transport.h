// What the service manager client and remote objects send through: one
// Binder transport, the host socket or the kernel driver, chosen once per
// process by defaultServiceManager().
#pragma once

#include <stdint.h>

#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <utils/Errors.h>

namespace android {

class Transport {
public:
    virtual ~Transport() = default;
    // Sends `data` with `code` to `handle` (0: the service manager) and waits
    // for the reply. A transport failure gives DEAD_OBJECT with an empty reply.
    virtual status_t transact(uint32_t handle, uint32_t code, const Parcel &data, Parcel *reply,
                              uint32_t flags) = 0;
    // The service that a successful check reply names; null when it names
    // none or does not hold a reference in this transport's form.
    virtual sp<IBinder> readService(const Parcel &reply) = 0;
};

} // namespace android
