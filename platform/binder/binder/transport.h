// The host Binder transport: one Unix stream socket per process to the
// service manager, carrying one framed transaction at a time.
#pragma once

#include <stdint.h>

#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <utils/Errors.h>

namespace android {

constexpr uint32_t kMaxFrameBytes = 1024 * 1024;

// Connects to the socket at `path` unless already connected. Returns false
// when the path is empty or the connection fails.
bool transport_connect(const char *path);

// Closes the connection, so that the next transport_connect starts afresh.
void transport_disconnect();

// Sends one transaction to `handle` and waits for its reply. A transport
// failure closes the connection and returns DEAD_OBJECT with an empty reply.
status_t transport_transact(uint32_t handle, uint32_t code, const Parcel &data, Parcel *reply,
                            uint32_t flags);

// A remote object: a handle that the service manager gave out on this
// process's connection.
class RemoteBinder : public IBinder {
public:
    explicit RemoteBinder(uint32_t handle) : handle_(handle) {}
    status_t transact(uint32_t code, const Parcel &data, Parcel *reply, uint32_t flags) override {
        return transport_transact(handle_, code, data, reply, flags);
    }

private:
    uint32_t handle_;
};

} // namespace android
