// Transactions on the kernel Binder driver: BC_TRANSACTION through
// BINDER_WRITE_READ, answered by BR_TRANSACTION_COMPLETE and BR_REPLY. Buffer
// frees and reference changes are queued and go out with the next write.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <utility>

#include "kernel_transport.h"

namespace android {
namespace {

constexpr char kDevice[] = "/dev/binder";
constexpr uint64_t kObjectBytes = sizeof(flat_binder_object);

void put_command(std::vector<uint8_t> *out, uint32_t command, const void *arg, size_t size) {
    size_t at = out->size();
    out->resize(at + 4 + size);
    memcpy(out->data() + at, &command, 4);
    if (size != 0) memcpy(out->data() + at + 4, arg, size);
}

template <typename T> void put_command(std::vector<uint8_t> *out, uint32_t command, const T &arg) {
    put_command(out, command, &arg, sizeof(arg));
}

binder_uintptr_t address_of(const void *pointer) {
    return static_cast<binder_uintptr_t>(reinterpret_cast<uintptr_t>(pointer));
}

// True when [begin, begin + size) lies in [area, area + area_size); no sum
// is formed that could wrap.
bool within(uint64_t begin, uint64_t size, uint64_t area, uint64_t area_size) {
    return begin >= area && begin - area <= area_size && size <= area_size - (begin - area);
}

class KernelTransport : public Transport {
public:
    KernelTransport(int fd, const void *area) : fd_(fd), area_(area) {}
    status_t transact(uint32_t handle, uint32_t code, const Parcel &data, Parcel *reply,
                      uint32_t flags) override;
    sp<IBinder> readService(const Parcel &reply) override { return reply.readStrongBinder(); }
    // Queues one command with a u32 or pointer-sized argument.
    template <typename T> void queue(uint32_t command, const T &arg) {
        std::lock_guard<std::mutex> hold(queue_lock_);
        put_command(&queued_, command, arg);
    }
    bool flush();

private:
    void take_queue(std::vector<uint8_t> *batch);
    void requeue_unsent(const std::vector<uint8_t> &batch, size_t written);
    status_t converse(std::vector<uint8_t> *batch, bool one_way, Parcel *reply);
    bool take_returns(const uint8_t *in, size_t size, bool one_way, std::vector<uint8_t> *batch,
                      status_t *status, Parcel *reply);
    status_t take_reply(const uint8_t *arg, Parcel *reply);

    int fd_;
    const void *area_;
    std::mutex call_lock_;       // one conversation with the driver at a time
    std::vector<uint8_t> batch_; // what one conversation writes, kept for its capacity
    std::mutex queue_lock_;      // guards queued_; never held while calling out
    std::vector<uint8_t> queued_;
};

// A handle received from the driver. It holds a strong and a weak reference
// on the handle from its creation, which comes before the reply buffer that
// carried the handle is freed, to its destruction.
class KernelBinder : public IBinder {
public:
    KernelBinder(KernelTransport *transport, uint32_t handle)
        : transport_(transport), handle_(handle) {
        transport_->queue(BC_INCREFS, handle_);
        transport_->queue(BC_ACQUIRE, handle_);
    }
    ~KernelBinder() override {
        transport_->queue(BC_RELEASE, handle_);
        transport_->queue(BC_DECREFS, handle_);
    }
    status_t transact(uint32_t code, const Parcel &data, Parcel *reply, uint32_t flags) override {
        return transport_->transact(handle_, code, data, reply, flags);
    }

private:
    KernelTransport *transport_;
    uint32_t handle_;
};

// Moves the queued commands to the end of *batch.
void KernelTransport::take_queue(std::vector<uint8_t> *batch) {
    std::lock_guard<std::mutex> hold(queue_lock_);
    batch->insert(batch->end(), queued_.begin(), queued_.end());
    queued_.clear();
}

// Commands that the driver did not take go out first with the next write.
void KernelTransport::requeue_unsent(const std::vector<uint8_t> &batch, size_t written) {
    if (written >= batch.size()) return;
    std::lock_guard<std::mutex> hold(queue_lock_);
    queued_.insert(queued_.begin(), batch.begin() + static_cast<std::ptrdiff_t>(written),
                   batch.end());
}

status_t KernelTransport::transact(uint32_t handle, uint32_t code, const Parcel &data,
                                   Parcel *reply, uint32_t flags) {
    Parcel scratch; // a reply nobody asked for is still read, and its buffer freed
    if (reply == nullptr) reply = &scratch;
    std::vector<binder_size_t> offsets(data.objects(), data.objects() + data.objectsCount());
    binder_transaction_data tr = {};
    tr.target.handle = handle;
    tr.code = code;
    tr.flags = flags;
    tr.data_size = data.dataSize();
    tr.offsets_size = offsets.size() * sizeof(binder_size_t);
    tr.data.ptr.buffer = address_of(data.data());
    tr.data.ptr.offsets = address_of(offsets.data());
    std::lock_guard<std::mutex> hold(call_lock_);
    batch_.clear();
    take_queue(&batch_);
    put_command(&batch_, BC_TRANSACTION, tr);
    return converse(&batch_, (flags & TF_ONE_WAY) != 0, reply);
}

// Writes `batch` and reads until the call has its answer.
status_t KernelTransport::converse(std::vector<uint8_t> *batch, bool one_way, Parcel *reply) {
    size_t written = 0;
    uint8_t in[256];
    for (;;) {
        binder_write_read bwr = {};
        bwr.write_buffer = address_of(batch->data() + written);
        bwr.write_size = batch->size() - written;
        bwr.read_buffer = address_of(in);
        bwr.read_size = sizeof(in);
        int result = ioctl(fd_, BINDER_WRITE_READ, &bwr);
        written += static_cast<size_t>(bwr.write_consumed);
        if (result < 0 && errno == EINTR) continue; // nothing but BR_NOOP was read
        if (result < 0) {
            // The driver refused a command: what it did not take is dropped,
            // above all the transaction, whose data is the caller's.
            reply->freeData();
            return DEAD_OBJECT;
        }
        status_t status = DEAD_OBJECT;
        if (take_returns(in, static_cast<size_t>(bwr.read_consumed), one_way, batch, &status,
                         reply)) {
            requeue_unsent(*batch, written); // answers added while reading
            return status;
        }
    }
}

// Handles the driver's commands in order. Returns true, with *status set,
// once the call has its answer.
bool KernelTransport::take_returns(const uint8_t *in, size_t size, bool one_way,
                                   std::vector<uint8_t> *batch, status_t *status, Parcel *reply) {
    bool done = false;
    for (size_t at = 0; size - at >= 4;) {
        uint32_t command;
        memcpy(&command, in + at, 4);
        size_t length = _IOC_SIZE(command);
        if (size - at - 4 < length) break; // the driver never cuts a command
        const uint8_t *arg = in + at + 4;
        at += 4 + length;
        binder_ptr_cookie object;
        binder_transaction_data tr;
        switch (command) {
        case BR_TRANSACTION_COMPLETE:
            if (one_way) *status = OK, done = true;
            break;
        case BR_REPLY: *status = take_reply(arg, reply), done = true; break;
        case BR_DEAD_REPLY:
        case BR_FAILED_REPLY:
        case BR_FROZEN_REPLY:
        case BR_ERROR: *status = DEAD_OBJECT, done = true, reply->freeData(); break;
        case BR_INCREFS:
        case BR_ACQUIRE:
            // Only for a local object, which a client never sends; answered anyway.
            memcpy(&object, arg, sizeof(object));
            put_command(batch, command == BR_INCREFS ? BC_INCREFS_DONE : BC_ACQUIRE_DONE, object);
            break;
        case BR_TRANSACTION:
            // No object of this process can be called: free it, and answer so
            // that the caller is not left waiting.
            memcpy(&tr, arg, sizeof(tr));
            put_command(batch, BC_FREE_BUFFER, tr.data.ptr.buffer);
            if ((tr.flags & TF_ONE_WAY) == 0) {
                static const int32_t kUnknownTransaction = -74;
                binder_transaction_data answer = {};
                answer.flags = TF_STATUS_CODE;
                answer.data_size = sizeof(kUnknownTransaction);
                answer.data.ptr.buffer = address_of(&kUnknownTransaction);
                put_command(batch, BC_REPLY, answer);
            }
            break;
        default: break; // BR_NOOP, BR_SPAWN_LOOPER, BR_RELEASE, BR_DECREFS: nothing to do
        }
    }
    return done;
}

// Copies the reply, takes this process's references on its handles, and only
// then queues the buffer's release: the handles die with the buffer otherwise.
status_t KernelTransport::take_reply(const uint8_t *arg, Parcel *reply) {
    binder_transaction_data tr;
    memcpy(&tr, arg, sizeof(tr));
    DecodedReply decoded;
    bool sound = decode_reply(tr, reinterpret_cast<uintptr_t>(area_), kReceiveAreaBytes, &decoded);
    std::vector<sp<IBinder>> binders;
    for (size_t i = 0; sound && i < decoded.handles.size(); ++i)
        binders.emplace_back(new KernelBinder(this, decoded.handles[i]));
    queue(BC_FREE_BUFFER, tr.data.ptr.buffer);
    if (!sound) {
        reply->freeData();
        return DEAD_OBJECT;
    }
    reply->setDataWithObjects(decoded.data, decoded.size, std::move(decoded.offsets),
                              std::move(binders));
    return decoded.status;
}

bool KernelTransport::flush() {
    std::lock_guard<std::mutex> hold(call_lock_);
    std::vector<uint8_t> batch;
    take_queue(&batch);
    size_t written = 0;
    while (written < batch.size()) {
        binder_write_read bwr = {};
        bwr.write_buffer = address_of(batch.data() + written);
        bwr.write_size = batch.size() - written;
        int result = ioctl(fd_, BINDER_WRITE_READ, &bwr);
        written += static_cast<size_t>(bwr.write_consumed);
        if (result < 0 && errno != EINTR) return false;
    }
    return true;
}

KernelTransport *open_driver() {
    int fd = open(kDevice, O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    binder_version version = {};
    void *area = MAP_FAILED;
    if (ioctl(fd, BINDER_VERSION, &version) == 0 &&
        version.protocol_version == BINDER_CURRENT_PROTOCOL_VERSION)
        area = mmap(nullptr, kReceiveAreaBytes, PROT_READ, MAP_PRIVATE | MAP_NORESERVE, fd, 0);
    if (area == MAP_FAILED) {
        int saved = errno;
        close(fd);
        errno = saved;
        return nullptr;
    }
    return new KernelTransport(fd, area);
}

KernelTransport *driver() {
    static KernelTransport *transport = open_driver();
    return transport;
}

} // namespace

bool decode_reply(const binder_transaction_data &tr, uintptr_t area, size_t area_size,
                  DecodedReply *out) {
    uint64_t buffer = tr.data.ptr.buffer, offsets = tr.data.ptr.offsets;
    if (!within(buffer, tr.data_size, area, area_size)) return false;
    // The driver hands over addresses in the receive area as integers.
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an address checked against the area
    const uint8_t *data = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(buffer));
    if (tr.flags & TF_STATUS_CODE) {
        if (tr.data_size < sizeof(int32_t)) return false;
        memcpy(&out->status, data, sizeof(int32_t));
        return true;
    }
    if (!within(offsets, tr.offsets_size, area, area_size) ||
        tr.offsets_size % sizeof(binder_size_t) != 0)
        return false;
    const uint8_t *offset_bytes =
        reinterpret_cast<const uint8_t *>( // NOLINT(performance-no-int-to-ptr): as above
            static_cast<uintptr_t>(offsets));
    uint64_t free_from = 0; // objects may not overlap
    for (uint64_t i = 0; i < tr.offsets_size / sizeof(binder_size_t); ++i) {
        binder_size_t offset;
        memcpy(&offset, offset_bytes + i * sizeof(binder_size_t), sizeof(offset));
        if (offset % 4 != 0 || offset < free_from || tr.data_size < kObjectBytes ||
            offset > tr.data_size - kObjectBytes)
            return false;
        flat_binder_object object;
        memcpy(&object, data + offset, sizeof(object));
        if (object.hdr.type != BINDER_TYPE_HANDLE) return false;
        out->offsets.push_back(static_cast<size_t>(offset));
        out->handles.push_back(object.handle);
        free_from = offset + kObjectBytes;
    }
    out->data = data;
    out->size = static_cast<size_t>(tr.data_size);
    out->status = OK;
    return true;
}

Transport *kernel_transport() {
    static bool flush_at_exit = driver() != nullptr && atexit([] { driver()->flush(); }) == 0;
    (void)flush_at_exit;
    return driver();
}

bool kernel_transport_flush() {
    return driver() != nullptr && driver()->flush();
}

} // namespace android
