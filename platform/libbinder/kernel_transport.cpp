// Transactions on the kernel Binder driver: BC_TRANSACTION through
// BINDER_WRITE_READ, answered by BR_TRANSACTION_COMPLETE and BR_REPLY. Buffer
// frees and reference changes wait and go out with the next write: those a
// conversation with the driver calls for, then those queued from anywhere
// else (a reference's release), in the order they came.

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "driver.h"
#include "kernel_transport.h"
#include "remote_binder.h"

namespace android {
namespace {

constexpr uint64_t kObjectBytes = sizeof(flat_binder_object);

using binderwire::address_of;
using binderwire::put_command;

// One call's way through the driver.
struct Call {
    size_t at = 0; // where its BC_TRANSACTION starts in the batch
    bool one_way = false;
    bool completed = false; // its BR_TRANSACTION_COMPLETE came
    bool done = false;      // it has its answer: `status`, and the reply filled
    status_t status = DEAD_OBJECT;
};

class KernelTransport : public Transport {
public:
    // Opens the driver; false (errno kept) when it cannot be used.
    bool open() { return driver_.open(kReceiveAreaBytes) == binderwire::Driver::Failure::kNone; }
    status_t transact(uint32_t handle, uint32_t code, const Parcel &data, Parcel *reply,
                      uint32_t flags) override;
    sp<IBinder> readService(const Parcel &reply) override { return reply.readStrongBinder(); }
    // Queues two commands on one handle, in this order.
    void queue(uint32_t first, uint32_t second, uint32_t handle) {
        std::lock_guard<std::mutex> hold(queue_lock_);
        put_command(&queued_, first, handle);
        put_command(&queued_, second, handle);
        queue_filled_.store(true, std::memory_order_relaxed);
    }
    bool flush();

private:
    void take_waiting(binderwire::Commands *batch);
    void keep_unsent(const binderwire::Commands &batch, size_t written);
    status_t converse(binderwire::Commands *batch, Call *call, Parcel *reply);
    status_t give_up(binderwire::Commands *batch, size_t written, const Call &call, Parcel *reply);
    void take_returns(const uint8_t *in, size_t size, binderwire::Commands *batch, Call *call,
                      Parcel *reply);
    bool take_stale(uint32_t command, const uint8_t *arg);
    status_t take_reply(const uint8_t *arg, Parcel *reply);

    binderwire::Driver driver_;
    std::mutex call_lock_;       // one conversation with the driver at a time
    binderwire::Commands batch_; // what one conversation writes, kept for its capacity
    // Calls given up after the driver took them are still answered: that many
    // completions and replies are dropped as they come. Guarded by call_lock_.
    size_t stale_completions_ = 0;
    size_t stale_replies_ = 0;
    // The last reply's description, kept for its vectors' room. Guarded by
    // call_lock_.
    DecodedReply decoded_;
    // The commands the conversations called for (references on the handles
    // received, buffer releases) and those the driver did not take, for the
    // next write. Guarded by call_lock_.
    binderwire::Commands pending_;
    std::mutex queue_lock_; // guards queued_; never held while calling out
    binderwire::Commands queued_;
    // Set while queued_ holds commands, so that a transaction finding it
    // clear takes no lock for it. A command queued at that moment by another
    // thread goes out with the next write.
    std::atomic<bool> queue_filled_{false};
};

// A handle received from the driver. It holds the strong and the weak
// reference that take_reply() took for it, queued before the release of the
// reply buffer that carried the handle, and releases them on destruction.
class KernelBinder : public RemoteBinder {
public:
    KernelBinder(KernelTransport *transport, uint32_t handle)
        : RemoteBinder(transport, handle), transport_(transport) {}
    ~KernelBinder() override { transport_->queue(BC_RELEASE, BC_DECREFS, handle()); }

private:
    KernelTransport *transport_;
};

// Moves the waiting commands into the empty *batch: the pending ones by
// trading places, with no copy, then the queued ones.
void KernelTransport::take_waiting(binderwire::Commands *batch) {
    batch->swap(pending_);
    if (!queue_filled_.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> hold(queue_lock_);
    if (!queued_.empty()) batch->append(queued_.data(), queued_.size());
    queued_.clear();
    queue_filled_.store(false, std::memory_order_relaxed);
}

// Commands that the driver did not take go out first with the next write.
void KernelTransport::keep_unsent(const binderwire::Commands &batch, size_t written) {
    if (written >= batch.size()) return;
    pending_.prepend(batch.data() + written, batch.size() - written);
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
    take_waiting(&batch_);
    Call call;
    call.at = batch_.size();
    call.one_way = (flags & TF_ONE_WAY) != 0;
    put_command(&batch_, BC_TRANSACTION, tr);
    return converse(&batch_, &call, reply);
}

// Writes `batch` and reads until the call has its answer. What the driver
// read is taken whatever the ioctl's result: a call interrupted after the
// reply was handed over still has it. An interruption or EAGAIN goes on from
// where the driver stopped; any other failure gives the call up.
status_t KernelTransport::converse(binderwire::Commands *batch, Call *call, Parcel *reply) {
    size_t written = 0;
    uint8_t in[256];
    for (;;) {
        size_t took = 0, got = 0;
        int result = binderwire::write_read(driver_.fd(), batch->data() + written,
                                            batch->size() - written, in, sizeof(in), &took, &got);
        int error = errno;
        written += took;
        take_returns(in, got, batch, call, reply);
        if (call->done) {
            keep_unsent(*batch, written); // answers added while reading
            return call->status;
        }
        if (result < 0 && error != EINTR && error != EAGAIN)
            return give_up(batch, written, *call, reply);
    }
}

// The driver failed with an error it may repeat. What it did not take goes
// out with the next write, but for a transaction it did not take, whose data
// is the caller's; one it took is still answered, and that answer dropped.
status_t KernelTransport::give_up(binderwire::Commands *batch, size_t written, const Call &call,
                                  Parcel *reply) {
    const size_t call_end = call.at + 4 + sizeof(binder_transaction_data);
    if (written <= call.at) {
        batch->erase(call.at, call_end);
    } else {
        stale_completions_ += call.completed ? 0 : 1;
        stale_replies_ += call.one_way ? 0 : 1;
    }
    keep_unsent(*batch, written);
    reply->freeData();
    return DEAD_OBJECT;
}

// Handles the driver's commands in order; call->done once the call has its
// answer.
void KernelTransport::take_returns(const uint8_t *in, size_t size, binderwire::Commands *batch,
                                   Call *call, Parcel *reply) {
    binderwire::for_each_return(in, size, [&](uint32_t command, const uint8_t *arg) {
        // Reference requests come only for a local object, which a client
        // never sends; answered anyway.
        if (binderwire::acknowledge_reference(command, arg, batch)) return;
        if (take_stale(command, arg)) return;
        binder_transaction_data tr;
        switch (command) {
        case BR_TRANSACTION_COMPLETE:
            call->completed = true;
            if (call->one_way) call->status = OK, call->done = true;
            break;
        case BR_REPLY: call->status = take_reply(arg, reply), call->done = true; break;
        case BR_DEAD_REPLY:
        case BR_FAILED_REPLY:
        case BR_FROZEN_REPLY:
        case BR_ERROR: call->status = DEAD_OBJECT, call->done = true, reply->freeData(); break;
        case BR_TRANSACTION:
            // No object of this process can be called: free it, and answer so
            // that the caller is not left waiting.
            memcpy(&tr, arg, sizeof(tr));
            put_command(batch, BC_FREE_BUFFER, tr.data.ptr.buffer);
            if ((tr.flags & TF_ONE_WAY) == 0) {
                static const status_t kRefusal = UNKNOWN_TRANSACTION;
                binderwire::put_status_reply(batch, &kRefusal);
            }
            break;
        default: break; // BR_NOOP, BR_SPAWN_LOOPER, BR_RELEASE, BR_DECREFS: nothing to do
        }
    });
}

// Drops an answer owed to a call given up earlier, which comes before any
// answer of a later call; true when `command` was one. A dropped reply's
// buffer is freed.
bool KernelTransport::take_stale(uint32_t command, const uint8_t *arg) {
    if (command == BR_TRANSACTION_COMPLETE && stale_completions_ > 0) {
        --stale_completions_;
        return true;
    }
    bool reply = command == BR_REPLY || command == BR_DEAD_REPLY || command == BR_FAILED_REPLY ||
                 command == BR_FROZEN_REPLY;
    if (!reply || stale_replies_ == 0) return false;
    --stale_replies_;
    if (command == BR_REPLY) {
        binder_transaction_data tr;
        memcpy(&tr, arg, sizeof(tr));
        put_command(&pending_, BC_FREE_BUFFER, tr.data.ptr.buffer);
    }
    return true;
}

// Copies the reply, takes this process's references on its handles, and only
// then releases the buffer, the references first in the same queued commands:
// the handles die with the buffer otherwise.
status_t KernelTransport::take_reply(const uint8_t *arg, Parcel *reply) {
    binder_transaction_data tr;
    memcpy(&tr, arg, sizeof(tr));
    DecodedReply &decoded = decoded_;
    bool sound = decode_reply(tr, reinterpret_cast<uintptr_t>(driver_.area()), driver_.area_bytes(),
                              &decoded);
    for (size_t i = 0; sound && i < decoded.handles.size(); ++i) {
        put_command(&pending_, BC_INCREFS, decoded.handles[i]);
        put_command(&pending_, BC_ACQUIRE, decoded.handles[i]);
    }
    put_command(&pending_, BC_FREE_BUFFER, tr.data.ptr.buffer);
    if (!sound) {
        reply->freeData();
        return DEAD_OBJECT;
    }
    // The one handle of most replies needs no list.
    size_t count = decoded.handles.size();
    sp<IBinder> one;
    std::vector<sp<IBinder>> binders;
    if (count == 1) {
        one = new KernelBinder(this, decoded.handles[0]);
    } else {
        binders.reserve(count);
        for (size_t i = 0; i < count; ++i)
            binders.emplace_back(new KernelBinder(this, decoded.handles[i]));
    }
    reply->setDataWithObjects(decoded.data, decoded.size, decoded.offsets.data(),
                              count == 1 ? &one : binders.data(), count);
    return decoded.status;
}

bool KernelTransport::flush() {
    std::lock_guard<std::mutex> hold(call_lock_);
    binderwire::Commands batch;
    take_waiting(&batch);
    size_t written = 0;
    while (written < batch.size()) {
        size_t took = 0, got = 0;
        int result = binderwire::write_read(driver_.fd(), batch.data() + written,
                                            batch.size() - written, nullptr, 0, &took, &got);
        written += took;
        if (result < 0 && errno != EINTR && errno != EAGAIN) {
            keep_unsent(batch, written); // tried again with the next write
            return false;
        }
    }
    return true;
}

KernelTransport *open_driver() {
    auto *transport = new KernelTransport();
    if (transport->open()) return transport;
    delete transport; // errno kept
    return nullptr;
}

KernelTransport *driver() {
    static KernelTransport *transport = open_driver();
    return transport;
}

} // namespace

bool decode_reply(const binder_transaction_data &tr, uintptr_t area, size_t area_size,
                  DecodedReply *out) {
    using binderwire::within;
    out->status = OK;
    out->data = nullptr;
    out->size = 0;
    out->offsets.clear(); // their room stays
    out->handles.clear();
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
