// Opening the kernel Binder driver, and the commands both of its users write.

#include "driver.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace binderwire {

void put_command(std::vector<uint8_t> *out, uint32_t command) {
    size_t at = out->size();
    out->resize(at + 4);
    memcpy(out->data() + at, &command, 4);
}

void put_status_reply(std::vector<uint8_t> *out, const void *status, size_t size) {
    binder_transaction_data reply = {};
    reply.flags = TF_STATUS_CODE;
    reply.data_size = size;
    reply.data.ptr.buffer = address_of(status);
    put_command(out, BC_REPLY, reply);
}

bool acknowledge_reference(uint32_t command, const uint8_t *arg, std::vector<uint8_t> *out) {
    if (command != BR_INCREFS && command != BR_ACQUIRE) return false;
    binder_ptr_cookie object;
    memcpy(&object, arg, sizeof(object));
    put_command(out, command == BR_INCREFS ? BC_INCREFS_DONE : BC_ACQUIRE_DONE, object);
    return true;
}

int write_read(int fd, const uint8_t *out, size_t out_size, uint8_t *in, size_t in_size,
               size_t *written, size_t *read) {
    binder_write_read bwr = {};
    bwr.write_buffer = address_of(out);
    bwr.write_size = out_size;
    bwr.read_buffer = address_of(in);
    bwr.read_size = in_size;
    int result = ioctl(fd, BINDER_WRITE_READ, &bwr);
    *written = static_cast<size_t>(bwr.write_consumed);
    *read = static_cast<size_t>(bwr.read_consumed);
    return result;
}

Driver::~Driver() {
    int saved = errno;
    if (area_ != nullptr) munmap(area_, area_bytes_);
    if (fd_ >= 0) close(fd_);
    errno = saved;
}

Driver::Failure Driver::open(size_t area_bytes, int flags) {
    fd_ = ::open(kDriverPath, O_RDWR | O_CLOEXEC | flags);
    binder_version version = {};
    if (fd_ < 0 || ioctl(fd_, BINDER_VERSION, &version) != 0) return Failure::kOpen;
    version_ = version.protocol_version;
    if (version_ != BINDER_CURRENT_PROTOCOL_VERSION) return Failure::kVersion;
    void *area = mmap(nullptr, area_bytes, PROT_READ, MAP_PRIVATE | MAP_NORESERVE, fd_, 0);
    if (area == MAP_FAILED) return Failure::kMap;
    area_ = area;
    area_bytes_ = area_bytes;
    return Failure::kNone;
}

} // namespace binderwire
