// The host socket transport: one Unix stream socket to the service manager,
// one framed transaction at a time (frame.h).
#pragma once

#include <stdint.h>

#include <mutex>

#include "frame.h"
#include "transport.h"

namespace android {

class SocketTransport : public Transport {
public:
    SocketTransport();
    ~SocketTransport() override;
    SocketTransport(const SocketTransport &) = delete;
    SocketTransport &operator=(const SocketTransport &) = delete;

    // Connects to the socket at `path` unless already connected. Returns false
    // (errno kept where a call failed) when the path is empty or too long or
    // the connection fails.
    bool connect(const char *path);
    // Closes the connection, so that the next connect() starts afresh.
    void disconnect();
    // A transport failure closes the connection and gives DEAD_OBJECT with an
    // empty reply, and so does every later call until connect() again.
    status_t transact(uint32_t handle, uint32_t code, const Parcel &data, Parcel *reply,
                      uint32_t flags) override;
    // The socket's check reply names the service by its handle, 0 for none.
    sp<IBinder> readService(const Parcel &reply) override;

private:
    status_t fail(Parcel *reply);

    std::mutex lock_; // one transaction at a time on the connection; guards the rest
    int fd_ = -1;
    binderwire::FrameReader inbox_; // the replies, read through one buffer
};

} // namespace android
