// The kernel Binder driver's plumbing that its client and its context manager
// share: opening it with a receive area, the commands written to it, the walk
// over what it returns, and the answers it requires to reference requests.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <linux/android/binder.h>

#include <memory>

namespace binderwire {

constexpr char kDriverPath[] = "/dev/binder";

inline binder_uintptr_t address_of(const void *pointer) {
    return static_cast<binder_uintptr_t>(reinterpret_cast<uintptr_t>(pointer));
}

// True when [begin, begin + size) lies in [area, area + area_size); no sum
// is formed that could wrap.
inline bool within(uint64_t begin, uint64_t size, uint64_t area, uint64_t area_size) {
    return begin >= area && begin - area <= area_size && size <= area_size - (begin - area);
}

// Commands gathered for the driver's next write. Each is copied in once, in
// place, and the room stays when they are cleared. Growing throws
// std::bad_alloc when memory runs out, and leaves the commands as they were.
class Commands {
public:
    Commands() = default;
    Commands(const Commands &) = delete;
    Commands &operator=(const Commands &) = delete;

    const uint8_t *data() const { return bytes_.get(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() { size_ = 0; }
    void append(const void *bytes, size_t count) {
        if (room_ - size_ < count) grow(count);
        memcpy(bytes_.get() + size_, bytes, count);
        size_ += count;
    }
    // Puts [bytes, bytes + count) before the commands held.
    void prepend(const uint8_t *bytes, size_t count);
    // Drops the bytes [from, to).
    void erase(size_t from, size_t to);
    void swap(Commands &other);

private:
    void grow(size_t more);

    std::unique_ptr<uint8_t[]> bytes_;
    size_t size_ = 0;
    size_t room_ = 0;
};

// Appends `command`, which takes no argument, to *out.
inline void put_command(Commands *out, uint32_t command) {
    out->append(&command, 4);
}

// Appends `command` and its argument to *out.
template <typename T> void put_command(Commands *out, uint32_t command, const T &arg) {
    uint8_t bytes[4 + sizeof(arg)];
    memcpy(bytes, &command, 4);
    memcpy(bytes + 4, &arg, sizeof(arg));
    out->append(bytes, sizeof(bytes));
}

// Calls on_return(command, arg) for each return command in [in, in + size),
// in order; arg points at the command's argument, of _IOC_SIZE(command) bytes.
template <typename OnReturn>
void for_each_return(const uint8_t *in, size_t size, OnReturn &&on_return) {
    for (size_t at = 0; size - at >= 4;) {
        uint32_t command;
        memcpy(&command, in + at, 4);
        size_t length = _IOC_SIZE(command);
        if (size - at - 4 < length) break; // the driver never cuts a command
        on_return(command, in + at + 4);
        at += 4 + length;
    }
}

// Queues a status-code reply (BC_REPLY with TF_STATUS_CODE) of the `size`
// bytes at `status`, which must stay until the driver has taken the command.
void put_status_reply(Commands *out, const void *status, size_t size = sizeof(int32_t));

// Queues on *out the acknowledgement the driver requires of BR_INCREFS or
// BR_ACQUIRE, whose argument is `arg`; false (nothing queued) for any other
// command.
bool acknowledge_reference(uint32_t command, const uint8_t *arg, Commands *out);

// One BINDER_WRITE_READ: writes [out, out + out_size) and reads into
// [in, in + in_size). *written and *read get what the driver took and gave,
// also when it fails. Returns the ioctl's result, errno kept.
int write_read(int fd, const uint8_t *out, size_t out_size, uint8_t *in, size_t in_size,
               size_t *written, size_t *read);

// The driver opened by this process: its descriptor and its read-only receive
// area, released on destruction.
class Driver {
public:
    // What open() could not do, for the caller's message; errno is kept.
    enum class Failure {
        kNone,
        kOpen,    // the device did not open or answer BINDER_VERSION
        kVersion, // it speaks another protocol version: version()
        kMap,     // the receive area could not be mapped
    };

    Driver() = default;
    ~Driver();
    Driver(const Driver &) = delete;
    Driver &operator=(const Driver &) = delete;

    // Opens kDriverPath with O_RDWR | O_CLOEXEC | `flags`, checks its protocol
    // version and maps a receive area of `area_bytes`.
    Failure open(size_t area_bytes, int flags = 0);
    int fd() const { return fd_; }
    const uint8_t *area() const { return static_cast<const uint8_t *>(area_); }
    size_t area_bytes() const { return area_bytes_; }
    int32_t version() const { return version_; }

private:
    int fd_ = -1;
    void *area_ = nullptr; // null while unmapped
    size_t area_bytes_ = 0;
    int32_t version_ = 0;
};

} // namespace binderwire
