// Transactions on the host socket: a request frame out, a reply frame back.

#include "socket_transport.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "remote_binder.h"

namespace android {
namespace {

// Waits for a connection in progress to finish; false (errno set) when it failed.
bool wait_connected(int fd) {
    pollfd polled = {fd, POLLOUT, 0};
    int ready;
    while ((ready = poll(&polled, 1, -1)) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t size = sizeof(error);
    if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return false;
    errno = error;
    return error == 0;
}

// A connect that a signal interrupts is not given up: on Linux a local socket
// was not queued and is simply connected again; elsewhere the connection may
// go on, and the next connect says it is done or still in progress.
bool connect_through_signals(int fd, const sockaddr_un &address) {
    const sockaddr *to = reinterpret_cast<const sockaddr *>(&address);
    int result;
    while ((result = ::connect(fd, to, sizeof(address))) != 0 && errno == EINTR) {
    }
    if (result == 0 || errno == EISCONN) return true;
    return (errno == EALREADY || errno == EINPROGRESS) && wait_connected(fd);
}

} // namespace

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
    if (!connect_through_signals(fd, address)) {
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
