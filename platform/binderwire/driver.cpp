// Opening the kernel Binder driver, and the commands both of its users write.

#include "driver.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>
#include <utility>

namespace binderwire {

// Keeps commands for the Binder driver in one growing buffer, hands a write and a read buffer to
// the driver in a single ioctl, and opens the device with its receive area. The put_command()
// calls end in Commands::append(), which comes to grow() only when the room runs out. A Driver
// owns the descriptor and the mapping, and its destructor releases however much open() achieved.
void Commands::grow(size_t more) {
    // Keeps size_ + more within a quarter of SIZE_MAX, so the doubling below cannot wrap.
    if (more > SIZE_MAX / 4 - size_) throw std::bad_alloc();
    // With 250 bytes held in 256 and 20 more to come, the room becomes 512.
    size_t room = room_ < 256 ? 256 : room_;
    while (room - size_ < more)
        room *= 2;
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[room]);
    if (size_ > 0) memcpy(bytes.get(), bytes_.get(), size_);
    bytes_ = std::move(bytes);
    room_ = room;
}

// `bytes` must not point into this buffer, since grow() frees the old block and the shift moves
// what it holds.
void Commands::prepend(const uint8_t *bytes, size_t count) {
    if (count == 0) return;
    if (room_ - size_ < count) grow(count);
    memmove(bytes_.get() + count, bytes_.get(), size_);
    memcpy(bytes_.get(), bytes, count);
    size_ += count;
}

// `to` must not pass size_, or the count of bytes to move would wrap.
void Commands::erase(size_t from, size_t to) {
    if (from >= to) return;
    memmove(bytes_.get() + from, bytes_.get() + to, size_ - to);
    size_ -= to - from;
}

void Commands::swap(Commands &other) {
    bytes_.swap(other.bytes_);
    std::swap(size_, other.size_);
    std::swap(room_, other.room_);
}

void put_status_reply(Commands *out, const void *status, size_t size) {
    binder_transaction_data reply = {};
    reply.flags = TF_STATUS_CODE;
    reply.data_size = size;
    reply.data.ptr.buffer = address_of(status);
    put_command(out, BC_REPLY, reply);
}

bool acknowledge_reference(uint32_t command, const uint8_t *arg, Commands *out) {
    if (command != BR_INCREFS && command != BR_ACQUIRE) return false;
    binder_ptr_cookie object;
    // The argument follows a 4-byte command, so it may not be aligned for the struct; it is
    // copied, not cast.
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
    // munmap and close may change errno, which the caller may still need to report a failed
    // open().
    int saved = errno;
    if (area_ != nullptr) munmap(area_, area_bytes_);
    if (fd_ >= 0) close(fd_);
    errno = saved;
}

// Meant for one call per object: another would overwrite fd_ without closing it.
Driver::Failure Driver::open(size_t area_bytes, int flags) {
    fd_ = ::open(kDriverPath, O_RDWR | O_CLOEXEC | flags);
    binder_version version = {};
    if (fd_ < 0 || ioctl(fd_, BINDER_VERSION, &version) != 0) return Failure::kOpen;
    version_ = version.protocol_version;
    if (version_ != BINDER_CURRENT_PROTOCOL_VERSION) return Failure::kVersion;
    void *area = mmap(nullptr, area_bytes, PROT_READ, MAP_PRIVATE | MAP_NORESERVE, fd_, 0);
    if (area == MAP_FAILED) return Failure::kMap;
    // Set only after the check, because MAP_FAILED is not null and the destructor would try to
    // unmap it.
    area_ = area;
    area_bytes_ = area_bytes;
    return Failure::kNone;
}

} // namespace binderwire
