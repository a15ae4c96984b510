// A remote object: a handle that the service manager gave out on one
// transport, which must outlive it.
#pragma once

#include <stdint.h>

#include <binder/IBinder.h>

#include "transport.h"

namespace android {

class RemoteBinder : public IBinder {
public:
    RemoteBinder(Transport *transport, uint32_t handle) : transport_(transport), handle_(handle) {}
    status_t transact(uint32_t code, const Parcel &data, Parcel *reply, uint32_t flags) override {
        return transport_->transact(handle_, code, data, reply, flags);
    }

protected:
    uint32_t handle() const { return handle_; }

private:
    Transport *transport_;
    uint32_t handle_;
};

} // namespace android
