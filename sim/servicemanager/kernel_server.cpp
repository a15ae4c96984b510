// The kernel server's loop: BR_TRANSACTION to the context object or to a
// service's own node, answered with BC_REPLY; the driver's reference-count
// requests answered as it requires.

#include "kernel_server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <binder/Parcel.h>
#include <utils/Errors.h>

#include "answers.h"
#include "driver.h"
#include "manager_codes.h"
#include "stop_signals.h"

namespace {

using binderwire::address_of;
using binderwire::kDriverPath;
using binderwire::put_command;

constexpr size_t kAreaBytes = 1024 * 1024;
// How often the driver is asked again for the context manager's place; it is
// asked for HANDOVER_WAIT_MS at most (from the build, sim/servicemanager).
constexpr int kAskAgainMs = 100;

class KernelServer {
public:
    KernelServer(const ServiceTable &table, int log) : table_(table), log_(log) {}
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
    void reply_check(const android::Parcel &request);
    void reply(const Outcome &outcome);
    void reply_status(int32_t status, size_t size = sizeof(int32_t));
    void reply_data(const android::Parcel &data, bool object);

    const ServiceTable &table_;
    int log_;
    binderwire::Driver driver_;
    binderwire::Commands out_; // commands not yet taken by the driver
    // What the queued BC_REPLY points at: it must live until the driver took it.
    std::vector<uint8_t> reply_bytes_;
    binder_size_t reply_offsets_[1] = {0};
};

bool KernelServer::open_driver() {
    switch (driver_.open(kAreaBytes, O_NONBLOCK)) {
    case binderwire::Driver::Failure::kNone: return become_context_manager();
    case binderwire::Driver::Failure::kOpen:
        fprintf(stderr, "servicemanager: %s: %s\n", kDriverPath, strerror(errno));
        return false;
    case binderwire::Driver::Failure::kVersion:
        fprintf(stderr, "servicemanager: %s: protocol version %d, expected %d\n", kDriverPath,
                driver_.version(), BINDER_CURRENT_PROTOCOL_VERSION);
        return false;
    case binderwire::Driver::Failure::kMap:
        fprintf(stderr, "servicemanager: mmap %s: %s\n", kDriverPath, strerror(errno));
        return false;
    }
    return false;
}

// The driver lets go of a context manager only some time after its process
// ended, so a manager started right after another one waits for that.
bool KernelServer::become_context_manager() {
    int32_t unused = 0;
    for (int tries = 0; ioctl(driver_.fd(), BINDER_SET_CONTEXT_MGR, &unused) != 0; ++tries) {
        if (errno != EBUSY || tries == HANDOVER_WAIT_MS / kAskAgainMs) {
            fprintf(stderr, "servicemanager: %s: context manager: %s\n", kDriverPath,
                    strerror(errno));
            return false;
        }
        const timespec pause = {0, kAskAgainMs * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    put_command(&out_, BC_ENTER_LOOPER);
    return true;
}

int KernelServer::serve(volatile sig_atomic_t *stop) {
    sigset_t waiting_mask = block_stop_signals();
    while (!*stop) {
        if (out_.empty()) {
            pollfd polled = {driver_.fd(), POLLIN, 0};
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
bool KernelServer::exchange() {
    uint8_t in[1024];
    size_t written = 0, read = 0;
    int result = binderwire::write_read(driver_.fd(), out_.data(), out_.size(), in, sizeof(in),
                                        &written, &read);
    out_.erase(0, written);
    if (result < 0 && errno != EAGAIN && errno != EINTR) {
        fprintf(stderr, "servicemanager: %s: %s\n", kDriverPath, strerror(errno));
        return false;
    }
    if (result == 0) take_returns(in, read);
    return true;
}

void KernelServer::take_returns(const uint8_t *in, size_t size) {
    binderwire::for_each_return(in, size, [this](uint32_t command, const uint8_t *arg) {
        // A client took its first reference on a service's node.
        if (binderwire::acknowledge_reference(command, arg, &out_)) return;
        binder_transaction_data tr;
        switch (command) {
        case BR_TRANSACTION: memcpy(&tr, arg, sizeof(tr)), on_transaction(tr); break;
        case BR_FAILED_REPLY:
        case BR_DEAD_REPLY: fputs("servicemanager: a reply was not delivered\n", stderr); break;
        default: break; // BR_NOOP, BR_TRANSACTION_COMPLETE, BR_RELEASE, BR_DECREFS, ...
        }
    });
}

// The service whose node `tr` targets: its pointer is the service's address
// and its cookie the service's index + 1. Null for the context object.
const Service *KernelServer::service_at(const binder_transaction_data &tr) const {
    if (tr.target.ptr == 0 || tr.cookie == 0 || tr.cookie > table_.services.size()) return nullptr;
    const Service *service = &table_.services[static_cast<size_t>(tr.cookie - 1)];
    return address_of(service) == tr.target.ptr ? service : nullptr;
}

void KernelServer::on_transaction(const binder_transaction_data &tr) {
    android::Parcel request;
    if (binderwire::within(tr.data.ptr.buffer, tr.data_size, address_of(driver_.area()),
                           driver_.area_bytes())) {
        const uint8_t *start = driver_.area() + (tr.data.ptr.buffer - address_of(driver_.area()));
        request.setData(start, static_cast<size_t>(tr.data_size));
    }
    const Service *service = service_at(tr);
    if (log_ >= 0) {
        std::string target = tr.target.ptr == 0   ? "servicemanager"
                             : service != nullptr ? service->name
                                                  : "unknown node";
        log_transaction(log_, target, tr.code, tr.flags, request.data(), request.dataSize());
    }
    put_command(&out_, BC_FREE_BUFFER, tr.data.ptr.buffer);
    if ((tr.flags & TF_ONE_WAY) == 0) answer(service, tr, request);
}

void KernelServer::answer(const Service *service, const binder_transaction_data &tr,
                          const android::Parcel &request) {
    if (service != nullptr)
        return reply(answer_service(*service, tr.code, request.data(), request.dataSize()));
    if (tr.target.ptr != 0) return reply(Outcome::of_status(android::DEAD_OBJECT));
    if (table_.manager_status != 0) return reply(Outcome::of_status(table_.manager_status));
    if (tr.code == binderwire::kCheckService) return reply_check(request);
    reply(answer_manager(table_, tr.code));
}

// The check on the driver: the service's binder object, or the null object
// (type, flags, binder and cookie 0) outside the offsets.
void KernelServer::reply_check(const android::Parcel &request) {
    size_t index = find_service(table_, request);
    flat_binder_object object = {};
    object.hdr.type = BINDER_TYPE_BINDER;
    if (index != SIZE_MAX) {
        object.binder = address_of(&table_.services[index]);
        object.cookie = index + 1;
    }
    android::Parcel out;
    out.setData(reinterpret_cast<const uint8_t *>(&object), sizeof(object));
    reply_data(out, index != SIZE_MAX);
}

void KernelServer::reply(const Outcome &outcome) {
    switch (outcome.kind) {
    case Outcome::Kind::kData: return reply_data(outcome.data, false);
    case Outcome::Kind::kStatus: return reply_status(outcome.status);
    // The driver has no connection to break.
    case Outcome::Kind::kClose: return reply_status(android::DEAD_OBJECT);
    case Outcome::Kind::kShort: return reply_status(0, 2); // a status code of 2 bytes
    case Outcome::Kind::kExit: _exit(0);
    }
}

// A status-code reply of `size` bytes (4 for a sound one).
void KernelServer::reply_status(int32_t status, size_t size) {
    reply_bytes_.assign(sizeof(status), 0);
    memcpy(reply_bytes_.data(), &status, sizeof(status));
    binderwire::put_status_reply(&out_, reply_bytes_.data(), size);
}

// A reply of `data`; `object`: it starts with a service's binder object.
void KernelServer::reply_data(const android::Parcel &data, bool object) {
    reply_bytes_.assign(data.data(), data.data() + data.dataSize());
    binder_transaction_data reply = {};
    reply.data_size = reply_bytes_.size();
    reply.offsets_size = object ? sizeof(reply_offsets_) : 0;
    reply.data.ptr.buffer = address_of(reply_bytes_.data());
    reply.data.ptr.offsets = address_of(reply_offsets_);
    put_command(&out_, BC_REPLY, reply);
}

} // namespace

int serve_kernel(const ServiceTable &table, int log, volatile sig_atomic_t *stop) {
    KernelServer server(table, log);
    if (!server.open_driver()) return 1;
    printf("servicemanager: serving %zu services on %s\n", table.services.size(), kDriverPath);
    fflush(stdout);
    return server.serve(stop);
}
