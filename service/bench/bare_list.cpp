// The cost floor for "service list": the same transactions over the same
// socket with raw frames, and the same lines on standard output. Benchmark
// use only; it trusts its peer and handles ASCII names only.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bare_strings.h"

namespace {

int fd = -1;

bool io_all(bool sending, uint8_t *bytes, size_t size) {
    while (size > 0) {
        ssize_t done = sending ? send(fd, bytes, size, MSG_NOSIGNAL) : recv(fd, bytes, size, 0);
        if (done <= 0) return false;
        bytes += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

// One transaction; the reply's status and data land in *reply.
bool transact(uint32_t handle, uint32_t code, const std::vector<uint8_t> &data,
              std::vector<uint8_t> *reply) {
    std::vector<uint8_t> frame(16);
    uint32_t header[4] = {static_cast<uint32_t>(12 + data.size()), handle, code, 0};
    memcpy(frame.data(), header, sizeof(header));
    frame.insert(frame.end(), data.begin(), data.end());
    uint8_t size[4];
    if (!io_all(true, frame.data(), frame.size()) || !io_all(false, size, 4)) return false;
    reply->resize(get_u32(size));
    return io_all(false, reply->data(), reply->size()) && reply->size() >= 4;
}

} // namespace

int main() {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", getenv("HOST_BINDER_SOCKET"));
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) return 20;
    std::vector<uint8_t> list, reply;
    if (!transact(0, 2, {}, &list)) return 1;
    uint32_t count = get_u32(&list[4]);
    printf("Found %u services:\n", count);
    size_t offset = 8;
    for (uint32_t i = 0; i < count; ++i) {
        std::string name = read_string(list.data(), &offset);
        std::string descriptor;
        if (transact(0, 1, string_data(name), &reply) && get_u32(&reply[4]) != 0 &&
            transact(get_u32(&reply[4]), 0x5f4e5446, {}, &reply) && get_u32(&reply[0]) == 0) {
            size_t at = 4;
            descriptor = read_string(reply.data(), &at);
        }
        printf("%u\t%s: [%s]\n", i, name.c_str(), descriptor.c_str());
    }
    return 0;
}
