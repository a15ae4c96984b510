// Transactions on the host socket: a request frame out, a reply frame back.

#include "socket_transport.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "remote_binder.h"

namespace android {

SocketTransport::SocketTransport() = default;

SocketTransport::~SocketTransport() {
    if (fd_ >= 0) close(fd_);
}

bool SocketTransport::connect(const char *path) {
    std::lock_guard<std::mutex> hold(lock_);
    if (fd_ >= 0) return true;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path == nullptr || path[0] == '\0' || strlen(path) >= sizeof(address.sun_path))
        return false;
    // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.strcpy): its length is checked above
    strcpy(address.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return false;
    }
    fd_ = fd;
    return true;
}

void SocketTransport::disconnect() {
    std::lock_guard<std::mutex> hold(lock_);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    inbox_.clear();
}

// After a transport failure every later call fails the same way.
status_t SocketTransport::fail(Parcel *reply) {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    inbox_.clear();
    if (reply != nullptr) reply->freeData();
    return DEAD_OBJECT;
}

status_t SocketTransport::transact(uint32_t handle, uint32_t code, const Parcel &data,
                                   Parcel *reply, uint32_t flags) {
    std::lock_guard<std::mutex> hold(lock_);
    if (fd_ < 0) return fail(reply);
    if (data.dataSize() > binderwire::kMaxRequestData) return BAD_VALUE;
    uint8_t head[binderwire::kRequestHeaderBytes];
    binderwire::put_request_header(head, handle, code, flags, data.dataSize());
    const uint8_t *payload = nullptr;
    size_t size = 0;
    binderwire::Reply answer;
    if (!binderwire::send_frame(fd_, head, sizeof(head), data.data(), data.dataSize()) ||
        !inbox_.read_frame(fd_, &payload, &size) ||
        !binderwire::parse_reply(payload, size, &answer))
        return fail(reply);
    if (reply != nullptr) reply->setData(answer.data, answer.size);
    return answer.status;
}

sp<IBinder> SocketTransport::readService(const Parcel &reply) {
    int32_t handle = 0;
    if (reply.readInt32(&handle) != OK || handle == 0) return nullptr;
    return sp<IBinder>(new RemoteBinder(this, static_cast<uint32_t>(handle)));
}

} // namespace android
