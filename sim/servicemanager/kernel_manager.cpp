// The kernel service manager's loop: BR_TRANSACTION to the context object
// (code 1 check, code 2 list) or to a service's own node, answered with
// BC_REPLY; the driver's reference-count requests answered as it requires.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <linux/android/binder.h>

#include <string>
#include <vector>

#include <binder/Parcel.h>
#include <utils/String16.h>

#include "dispatch.h"
#include "kernel_manager.h"
#include "stop_signals.h"

namespace {

// Serves the table through the kernel binder driver on one thread. open_driver() maps the receive
// area and claims the context-manager role, then serve() waits and calls exchange() until told to
// stop. exchange() writes the commands queued in out_ and passes what it read to take_returns(),
// which hands transactions to on_transaction(). Answers are not sent at once: they are queued in
// out_ and leave with the next exchange(), so the bytes they point at must stay unchanged until
// then.
constexpr char kDevice[] = "/dev/binder";
constexpr size_t kAreaBytes = 1024 * 1024;
constexpr uint32_t kInterfaceTransaction = 0x5f4e5446;
constexpr int32_t kUnknownTransaction = -74;
constexpr int32_t kDeadObject = -32;

binder_uintptr_t address_of(const void *pointer) {
    return static_cast<binder_uintptr_t>(reinterpret_cast<uintptr_t>(pointer));
}

// Commands are packed without padding, so an argument may be misaligned for its type: the first
// one starts at byte 4 even if it is an 8-byte pointer. That is why memcpy is used instead of a
// typed store.
template <typename T> void put_command(std::vector<uint8_t> *out, uint32_t command, const T &arg) {
    size_t at = out->size();
    out->resize(at + 4 + sizeof(arg));
    memcpy(out->data() + at, &command, 4);
    memcpy(out->data() + at + 4, &arg, sizeof(arg));
}

void put_command(std::vector<uint8_t> *out, uint32_t command) {
    size_t at = out->size();
    out->resize(at + 4);
    memcpy(out->data() + at, &command, 4);
}

// Owns the descriptor and the mapping, but only borrows the table and the log descriptor, which
// must outlive it.
class KernelManager {
public:
    KernelManager(const ServiceTable &table, int log) : table_(table), log_(log) {}
    ~KernelManager();
    bool open_driver();
    int serve(volatile sig_atomic_t *stop);

private:
    bool become_context_manager();
    bool exchange();
    void take_returns(const uint8_t *in, size_t size);
    void on_transaction(const binder_transaction_data &tr);
    const Service *service_at(const binder_transaction_data &tr) const;
    void answer(const Service *service, const binder_transaction_data &tr,
                const android::Parcel &request);
    void answer_manager(uint32_t code, const android::Parcel &request);
    void reply_status(int32_t status, size_t size = sizeof(int32_t));
    void reply_data(const android::Parcel &data, bool object);

    // The addresses of its entries are given to the driver as node identities, so the services
    // must not move while the manager runs.
    const ServiceTable &table_;
    int log_;
    int fd_ = -1;
    // Like the -1 in fd_, marks a resource not yet obtained, so the destructor can clean up after
    // open_driver() fails at any step.
    void *area_ = MAP_FAILED;
    std::vector<uint8_t> out_; // commands not yet taken by the driver
    // What the queued BC_REPLY points at: it must live until the driver took it.
    std::vector<uint8_t> reply_bytes_;
    // The one offset ever sent: a binder object sits at byte 0 of its reply. It is a member
    // because the queued BC_REPLY points at it.
    binder_size_t reply_offsets_[1] = {0};
};

KernelManager::~KernelManager() {
    if (area_ != MAP_FAILED) munmap(area_, kAreaBytes);
    if (fd_ >= 0) close(fd_);
}

bool KernelManager::open_driver() {
    // O_NONBLOCK makes an exchange with nothing to read return EAGAIN, so that the waiting happens
    // in serve()'s ppoll, where a stop signal can interrupt it.
    fd_ = open(kDevice, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    binder_version version = {};
    if (fd_ < 0 || ioctl(fd_, BINDER_VERSION, &version) != 0) {
        fprintf(stderr, "servicemanager: %s: %s\n", kDevice, strerror(errno));
        return false;
    }
    if (version.protocol_version != BINDER_CURRENT_PROTOCOL_VERSION) {
        fprintf(stderr, "servicemanager: %s: protocol version %d, expected %d\n", kDevice,
                version.protocol_version, BINDER_CURRENT_PROTOCOL_VERSION);
        return false;
    }
    // The driver places incoming transaction data here. The mapping is read-only because the
    // driver refuses a writable one.
    area_ = mmap(nullptr, kAreaBytes, PROT_READ, MAP_PRIVATE | MAP_NORESERVE, fd_, 0);
    if (area_ == MAP_FAILED) {
        fprintf(stderr, "servicemanager: mmap %s: %s\n", kDevice, strerror(errno));
        return false;
    }
    return become_context_manager();
}

// The driver lets go of a context manager only some time after its process
// ended, so a manager started right after another one waits for that.
bool KernelManager::become_context_manager() {
    int32_t unused = 0;
    for (int tries = 0; ioctl(fd_, BINDER_SET_CONTEXT_MGR, &unused) != 0; ++tries) {
        // Only EBUSY is retried. Fifty pauses of 100 ms give the previous manager about 5 seconds
        // to disappear before the 51st failure is final.
        if (errno != EBUSY || tries == 50) {
            fprintf(stderr, "servicemanager: %s: context manager: %s\n", kDevice, strerror(errno));
            return false;
        }
        const timespec pause = {0, 100 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    // Only queued here; since out_ is then not empty, serve() skips its first wait and sends this
    // at once.
    put_command(&out_, BC_ENTER_LOOPER);
    return true;
}

int KernelManager::serve(volatile sig_atomic_t *stop) {
    sigset_t waiting_mask = block_stop_signals();
    while (!*stop) {
        // Waits only when nothing is queued, because a pending reply must go out even if the
        // driver has nothing to deliver.
        if (out_.empty()) {
            pollfd polled = {fd_, POLLIN, 0};
            // ppoll swaps in waiting_mask atomically for the wait alone, so a signal held blocked
            // since the loop tested *stop still interrupts it. EINTR is therefore no error, and
            // *stop is tested again below.
            if (ppoll(&polled, 1, nullptr, &waiting_mask) < 0 && errno != EINTR) {
                perror("servicemanager: poll");
                return 1;
            }
            if (*stop) break;
        }
        if (!exchange()) return 1;
    }
    return 0;
}

// Writes what is queued and reads what the driver has; false on a driver
// error that ends the manager.
bool KernelManager::exchange() {
    uint8_t in[1024];
    binder_write_read bwr = {};
    bwr.write_buffer = address_of(out_.data());
    bwr.write_size = out_.size();
    bwr.read_buffer = address_of(in);
    bwr.read_size = sizeof(in);
    int result = ioctl(fd_, BINDER_WRITE_READ, &bwr);
    // Done before the result is examined, since the driver may take the commands and then fail the
    // read with EAGAIN. Leaving them queued would send the same reply twice. A part that was not
    // consumed stays for the next round.
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(bwr.write_consumed));
    if (result < 0 && errno != EAGAIN && errno != EINTR) {
        fprintf(stderr, "servicemanager: %s: %s\n", kDevice, strerror(errno));
        return false;
    }
    // On EAGAIN or EINTR there are no returns to parse, and serve() simply comes round again.
    if (result == 0) take_returns(in, static_cast<size_t>(bwr.read_consumed));
    return true;
}

void KernelManager::take_returns(const uint8_t *in, size_t size) {
    // `at` never passes `size`, so the unsigned subtraction cannot wrap.
    for (size_t at = 0; size - at >= 4;) {
        uint32_t command;
        memcpy(&command, in + at, 4);
        // Each command code encodes its argument's size, so commands that are not handled can
        // still be stepped over: BR_NOOP has size 0 and advances `at` by 4.
        size_t length = _IOC_SIZE(command);
        if (size - at - 4 < length) break;
        const uint8_t *arg = in + at + 4;
        at += 4 + length;
        binder_ptr_cookie node;
        binder_transaction_data tr;
        switch (command) {
        // Copied out because the argument follows a 4-byte command and may be misaligned for the
        // struct.
        case BR_TRANSACTION: memcpy(&tr, arg, sizeof(tr)), on_transaction(tr); break;
        case BR_INCREFS:
        case BR_ACQUIRE:
            // A client took its first reference on a service's node.
            memcpy(&node, arg, sizeof(node));
            // The driver expects the acknowledgement to carry the same pointer and cookie that it
            // sent.
            put_command(&out_, command == BR_INCREFS ? BC_INCREFS_DONE : BC_ACQUIRE_DONE, node);
            break;
        case BR_FAILED_REPLY:
        case BR_DEAD_REPLY: fputs("servicemanager: a reply was not delivered\n", stderr); break;
        default: break; // BR_NOOP, BR_TRANSACTION_COMPLETE, BR_RELEASE, BR_DECREFS, ...
        }
    }
}

// The service whose node `tr` targets: its pointer is the service's address
// and its cookie the service's index + 1. Null for the context object.
const Service *KernelManager::service_at(const binder_transaction_data &tr) const {
    // The cookie is checked for range before it is used as an index, then the entry's address must
    // match too. With 3 services, cookie 2 selects services[1] and cookie 4 gives null. Null also
    // covers an unknown node, so callers look at target.ptr to tell that from the context object.
    if (tr.target.ptr == 0 || tr.cookie == 0 || tr.cookie > table_.services.size()) return nullptr;
    const Service *service = &table_.services[static_cast<size_t>(tr.cookie - 1)];
    return address_of(service) == tr.target.ptr ? service : nullptr;
}

void KernelManager::on_transaction(const binder_transaction_data &tr) {
    const uint8_t *area = static_cast<const uint8_t *>(area_);
    uint64_t start = tr.data.ptr.buffer - address_of(area);
    // The first test rejects an address below the area, for which `start` has wrapped. The size is
    // compared with the room left, so no sum can overflow: at start 1048000 only 576 bytes remain,
    // and a data_size of 1000 leaves the request empty.
    bool inside = tr.data.ptr.buffer >= address_of(area) && start <= kAreaBytes &&
                  tr.data_size <= kAreaBytes - start;
    android::Parcel request;
    if (inside) request.setData(area + start, static_cast<size_t>(tr.data_size));
    const Service *service = service_at(tr);
    if (log_ >= 0) {
        std::string target = tr.target.ptr == 0   ? "servicemanager"
                             : service != nullptr ? service->name
                                                  : "unknown node";
        log_transaction(log_, target, tr.code, tr.flags, request.data(), request.dataSize());
    }
    // Queued for one-way calls too, or their buffers would fill the area. The driver takes the
    // buffer back only at the next exchange(), after answer() has finished with the request.
    put_command(&out_, BC_FREE_BUFFER, tr.data.ptr.buffer);
    // A one-way caller waits for no reply, so the configured answer is skipped altogether, even
    // one that would exit the process.
    if ((tr.flags & TF_ONE_WAY) == 0) answer(service, tr, request);
}

void KernelManager::answer(const Service *service, const binder_transaction_data &tr,
                           const android::Parcel &request) {
    // A null service has two meanings: with a nonzero target it is an unknown node, otherwise the
    // request is for the manager.
    if (service == nullptr && tr.target.ptr != 0) return reply_status(kDeadObject);
    if (service == nullptr) return answer_manager(tr.code, request);
    android::Parcel out;
    const Answer &how =
        tr.code == kInterfaceTransaction ? service->descriptor_query : service->other_codes;
    switch (how.kind) {
    case Answer::kDescriptor: out.writeString16(android::String16(how.text.c_str())); break;
    case Answer::kEcho: out.setData(request.data(), request.dataSize()); break;
    case Answer::kReply: out.setData(how.bytes.data(), how.bytes.size()); break;
    case Answer::kGarbage: out.writeInt32(1000); break; // 1000 units announced, none sent
    case Answer::kStatus: return reply_status(how.status);
    case Answer::kClose: return reply_status(kDeadObject); // the kernel has no connection to close
    case Answer::kShort: return reply_status(0, 2);        // a status code of 2 bytes
    case Answer::kExit: _exit(0);
    }
    reply_data(out, false);
}

// Code 1: the service's binder object, or the null object (type, flags,
// binder and cookie 0) outside the offsets. Code 2: the listing.
void KernelManager::answer_manager(uint32_t code, const android::Parcel &request) {
    android::Parcel out;
    if (code == 2) {
        write_listing(table_, &out);
        return reply_data(out, false);
    }
    if (code != 1) return reply_status(kUnknownTransaction);
    size_t index = find_service(table_, request);
    flat_binder_object object = {};
    object.hdr.type = BINDER_TYPE_BINDER;
    if (index != SIZE_MAX) {
        // The driver translates this object into a handle for the client, and later puts the same
        // pointer and cookie in transactions to it, where service_at() checks them. Index 0 gets
        // cookie 1, since cookie 0 means no service.
        object.binder = address_of(&table_.services[index]);
        object.cookie = index + 1;
    }
    out.setData(reinterpret_cast<const uint8_t *>(&object), sizeof(object));
    // Only a found service is declared as an object; the null object travels as plain bytes that
    // the driver does not translate.
    reply_data(out, index != SIZE_MAX);
}

// A status-code reply of `size` bytes (4 for a sound one).
void KernelManager::reply_status(int32_t status, size_t size) {
    // Replaces the bytes of the previous reply, so that one must already have been taken by the
    // driver. All 4 bytes are stored whatever `size` says; a size of 2 just sends the first two.
    reply_bytes_.assign(sizeof(status), 0);
    memcpy(reply_bytes_.data(), &status, sizeof(status));
    binder_transaction_data reply = {};
    reply.flags = TF_STATUS_CODE;
    reply.data_size = size;
    reply.data.ptr.buffer = address_of(reply_bytes_.data());
    put_command(&out_, BC_REPLY, reply);
}

// A reply of `data`; `object`: it starts with a service's binder object.
void KernelManager::reply_data(const android::Parcel &data, bool object) {
    // Copied because the caller's parcel is destroyed before the next exchange() sends the reply.
    reply_bytes_.assign(data.data(), data.data() + data.dataSize());
    binder_transaction_data reply = {};
    reply.data_size = reply_bytes_.size();
    // Counted in bytes, not entries; at 0 the offsets pointer set below is not followed.
    reply.offsets_size = object ? sizeof(reply_offsets_) : 0;
    reply.data.ptr.buffer = address_of(reply_bytes_.data());
    reply.data.ptr.offsets = address_of(reply_offsets_);
    put_command(&out_, BC_REPLY, reply);
}

} // namespace

int serve_kernel(const ServiceTable &table, int log, volatile sig_atomic_t *stop) {
    KernelManager manager(table, log);
    if (!manager.open_driver()) return 1;
    printf("servicemanager: serving %zu services on %s\n", table.services.size(), kDevice);
    // Makes the line visible at once when stdout is a pipe or a file, before the loop that may run
    // indefinitely.
    fflush(stdout);
    return manager.serve(stop);
}
