// The Binder transports of this library: the host socket (one Unix stream
// socket per process to the service manager, one framed transaction at a
// time) and the kernel driver, behind one small interface.
#pragma once

#include <stdint.h>

#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <utils/Errors.h>

namespace android {

constexpr uint32_t kMaxFrameBytes = 1024 * 1024;

// What the service manager client and remote objects send through; chosen
// once per process by defaultServiceManager().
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

// Connects to the socket at `path` unless already connected. Returns false
// when the path is empty or the connection fails.
bool transport_connect(const char *path);

// Closes the connection, so that the next transport_connect starts afresh.
void transport_disconnect();

// Sends one transaction to `handle` and waits for its reply. A transport
// failure closes the connection and returns DEAD_OBJECT with an empty reply.
status_t transport_transact(uint32_t handle, uint32_t code, const Parcel &data, Parcel *reply,
                            uint32_t flags);

// The socket transport, for use once transport_connect succeeded.
Transport &socket_transport();

// A remote object on the socket: a handle that the service manager gave out
// on this process's connection.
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
