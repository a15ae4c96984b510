// Frames of the host Binder transport: a u32 little-endian byte count, then
// the bytes. A request carries handle, code and flags before the parcel data;
// a reply carries the i32 status before the parcel data.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "byte_order.h"
#include "transport.h"

namespace android {
namespace {

std::mutex connection_lock; // one transaction at a time on the connection
int connection_fd = -1;
bool connection_broken = false;

bool send_all(int fd, const uint8_t *bytes, size_t size) {
    while (size > 0) {
        ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// Replies are read through one buffer, so that a reply usually takes a
// single recv whatever its size. Its only possible exception, bad_alloc for
// 64 KiB at load, would leave no caller able to go on anyway.
std::vector<uint8_t> inbox(size_t{64} * 1024); // NOLINT(cert-err58-cpp): see above
size_t inbox_begin = 0, inbox_end = 0;

// Receives until the inbox holds `want` unread bytes; false when the peer closed.
bool fill_inbox(int fd, size_t want) {
    if (inbox.size() - inbox_begin < want) {
        memmove(inbox.data(), inbox.data() + inbox_begin, inbox_end - inbox_begin);
        inbox_end -= inbox_begin;
        inbox_begin = 0;
        if (inbox.size() < want) inbox.resize(want);
    }
    while (inbox_end - inbox_begin < want) {
        ssize_t got = recv(fd, inbox.data() + inbox_end, inbox.size() - inbox_end, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        inbox_end += static_cast<size_t>(got);
    }
    return true;
}

// Reads one frame into *payload; false on a closed socket or an oversized frame.
bool receive_frame(int fd, std::vector<uint8_t> *payload) {
    if (!fill_inbox(fd, 4)) return false;
    uint32_t size = get_u32(inbox.data() + inbox_begin);
    if (size > kMaxFrameBytes || !fill_inbox(fd, 4 + size)) return false;
    // Pointer arithmetic, not operator[]: an empty frame may end the buffer.
    const uint8_t *start = inbox.data() + inbox_begin + 4;
    payload->assign(start, start + size);
    inbox_begin += 4 + size;
    if (inbox_begin == inbox_end) inbox_begin = inbox_end = 0;
    return true;
}

// After a transport failure every later call fails the same way.
status_t fail_connection(Parcel *reply) {
    if (connection_fd >= 0) close(connection_fd);
    connection_fd = -1;
    connection_broken = true;
    inbox_begin = inbox_end = 0;
    if (reply != nullptr) reply->freeData();
    return DEAD_OBJECT;
}

} // namespace

bool transport_connect(const char *path) {
    std::lock_guard<std::mutex> hold(connection_lock);
    if (connection_fd >= 0) return true;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path == nullptr || path[0] == '\0' || strlen(path) >= sizeof(address.sun_path))
        return false;
    // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.strcpy): its length is checked above
    strcpy(address.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return false;
    }
    connection_fd = fd;
    connection_broken = false;
    return true;
}

void transport_disconnect() {
    std::lock_guard<std::mutex> hold(connection_lock);
    if (connection_fd >= 0) close(connection_fd);
    connection_fd = -1;
    connection_broken = false;
    inbox_begin = inbox_end = 0;
}

status_t transport_transact(uint32_t handle, uint32_t code, const Parcel &data, Parcel *reply,
                            uint32_t flags) {
    std::lock_guard<std::mutex> hold(connection_lock);
    if (connection_fd < 0 || connection_broken) return fail_connection(reply);
    if (data.dataSize() > kMaxFrameBytes - 12) return BAD_VALUE;
    std::vector<uint8_t> frame(16 + data.dataSize());
    put_u32(&frame[0], static_cast<uint32_t>(12 + data.dataSize()));
    put_u32(&frame[4], handle);
    put_u32(&frame[8], code);
    put_u32(&frame[12], flags);
    if (data.dataSize() != 0) memcpy(&frame[16], data.data(), data.dataSize());
    std::vector<uint8_t> answer;
    if (!send_all(connection_fd, frame.data(), frame.size()) ||
        !receive_frame(connection_fd, &answer) || answer.size() < 4)
        return fail_connection(reply);
    if (reply != nullptr) reply->setData(answer.data() + 4, answer.size() - 4);
    return static_cast<status_t>(get_u32(answer.data()));
}

namespace {

// The socket's check reply names the service by its handle, 0 for none.
class SocketTransport : public Transport {
public:
    status_t transact(uint32_t handle, uint32_t code, const Parcel &data, Parcel *reply,
                      uint32_t flags) override {
        return transport_transact(handle, code, data, reply, flags);
    }
    sp<IBinder> readService(const Parcel &reply) override {
        int32_t handle = 0;
        if (reply.readInt32(&handle) != OK || handle == 0) return nullptr;
        return sp<IBinder>(new RemoteBinder(static_cast<uint32_t>(handle)));
    }
};

} // namespace

Transport &socket_transport() {
    static SocketTransport transport;
    return transport;
}

} // namespace android
