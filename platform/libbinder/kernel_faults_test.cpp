// The kernel Binder transport when BINDER_WRITE_READ fails: interrupted after
// the driver took part of the commands or handed over part of its returns,
// EAGAIN, ENOMEM. This program's own ioctl() comes before the C library's for
// libbinder.so, does the real one as the case says, and then fails it. Each
// listing must come out right, or with the one call that failed empty, and
// leave no reply buffer behind. They skip where /dev/binder does not exist.

#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <utils/String16.h>

#include "driver.h"
#include "kernel_fixture.h"
#include "kernel_transport.h"
#include "manager_codes.h"
#include "manager_peer.h"

using android::Parcel;
using android::sp;
using android::String16;

namespace {

// What the armed fault does to the BINDER_WRITE_READ it hits.
enum class Fault {
    kNone,
    kFailBefore,     // fails with `error`, the driver untouched
    kFailAfter,      // the real call, then fails with `error`
    kPartWritten,    // the driver takes only the first command, then `error`
    kReplyHandedOver // the real call that hands over a reply, then `error`
};

struct Armed {
    Fault fault = Fault::kNone;
    int error = 0;
    int call = 0; // the call it hits, counting from 1; for kPartWritten and
                  // kReplyHandedOver the first that qualifies from then on
    int calls = 0;
    bool hit = false;
};
Armed armed;

using IoctlFunction = int (*)(int, unsigned long, ...);

int real_ioctl(int fd, unsigned long request, void *arg) {
    static IoctlFunction real = reinterpret_cast<IoctlFunction>(dlsym(RTLD_NEXT, "ioctl"));
    return real(fd, request, arg);
}

bool holds_reply(const binder_write_read &bwr) {
    bool found = false;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the read buffer's address
    const uint8_t *in = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(bwr.read_buffer));
    binderwire::for_each_return(
        in, static_cast<size_t>(bwr.read_consumed),
        [&](uint32_t command, const uint8_t *) { found = found || command == BR_REPLY; });
    return found;
}

// The size of the first command in the write buffer.
size_t first_command_bytes(const binder_write_read &bwr) {
    uint32_t command;
    memcpy(&command, reinterpret_cast<const void *>(static_cast<uintptr_t>(bwr.write_buffer)), 4);
    return 4 + _IOC_SIZE(command);
}

int fail(int error) {
    armed.hit = true;
    errno = error;
    return -1;
}

// The armed fault on this BINDER_WRITE_READ, or -2 when it is not hit.
int inject(int fd, binder_write_read *bwr) {
    if (armed.fault == Fault::kNone || armed.hit || ++armed.calls < armed.call) return -2;
    switch (armed.fault) {
    case Fault::kNone: return -2;
    case Fault::kFailBefore: return fail(armed.error);
    case Fault::kFailAfter: real_ioctl(fd, BINDER_WRITE_READ, bwr); return fail(armed.error);
    case Fault::kPartWritten: {
        if (bwr->write_size <= first_command_bytes(*bwr)) return -2;
        binder_write_read part = *bwr;
        part.write_size = first_command_bytes(*bwr);
        part.read_size = 0; // nothing would come to read before the rest is written
        real_ioctl(fd, BINDER_WRITE_READ, &part);
        bwr->write_consumed = part.write_consumed;
        return fail(armed.error);
    }
    case Fault::kReplyHandedOver: {
        int result = real_ioctl(fd, BINDER_WRITE_READ, bwr);
        return result == 0 && holds_reply(*bwr) ? fail(armed.error) : result;
    }
    }
    return -2;
}

} // namespace

// Takes the C library's place for libbinder.so's calls.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (request == BINDER_WRITE_READ) {
        int result = inject(fd, static_cast<binder_write_read *>(arg));
        if (result != -2) return result;
    }
    return real_ioctl(fd, request, arg);
}

namespace {

// This process's counters on the driver, from debugfs.
struct DriverCounts {
    int buffers = 0; // reply buffers not yet freed
    int replies = 0; // BR_REPLY received
    int frees = 0;   // BC_FREE_BUFFER sent
};

bool read_counts(DriverCounts *counts) {
    *counts = DriverCounts();
    std::string pid = std::to_string(getpid());
    std::ifstream proc("/sys/kernel/debug/binder/proc/" + pid);
    std::ifstream stats("/sys/kernel/debug/binder/stats");
    if (!proc || !stats) return false;
    for (std::string line; std::getline(proc, line);)
        counts->buffers += line.compare(0, 9, "  buffer ") == 0;
    bool ours = false;
    for (std::string line; std::getline(stats, line);) {
        if (line.compare(0, 5, "proc ") == 0) ours = line == "proc " + pid;
        int value = 0;
        if (!ours) continue;
        if (sscanf(line.c_str(), "  BR_REPLY: %d", &value) == 1) counts->replies = value;
        if (sscanf(line.c_str(), "  BC_FREE_BUFFER: %d", &value) == 1) counts->frees = value;
    }
    return true;
}

// The text of ASCII-only `units`.
std::string ascii(const String16 &units) {
    const char16_t *unit = units;
    return std::string(unit, unit + units.size());
}

// The listing as the service tool makes it: each name, with the descriptor
// that its service reports ("" when a call fails).
std::vector<std::string> list(android::Transport *transport) {
    std::vector<std::string> lines;
    Parcel request, reply;
    int32_t count = 0;
    if (transport->transact(binderwire::kManagerHandle, binderwire::kListServices, request, &reply,
                            0) != android::OK ||
        reply.readInt32(&count) != android::OK)
        return lines;
    for (int32_t i = 0; i < count; ++i) {
        String16 name;
        if (reply.readString16(&name) != android::OK) break;
        Parcel check, found, query, descriptor;
        check.writeString16(name);
        sp<android::IBinder> service;
        if (transport->transact(binderwire::kManagerHandle, binderwire::kCheckService, check,
                                &found, 0) == android::OK)
            service = transport->readService(found);
        String16 text;
        if (service != nullptr && service->transact(android::IBinder::INTERFACE_TRANSACTION, query,
                                                    &descriptor) == android::OK)
            descriptor.readString16(&text);
        lines.push_back(ascii(name) + ": " + ascii(text));
    }
    return lines;
}

// Whether `got` is `want`, or `want` with the one call that failed: the
// listing itself (nothing), or one service's check or query (its descriptor
// empty).
bool right_or_one_failure(const std::vector<std::string> &got,
                          const std::vector<std::string> &want) {
    if (got == want || got.empty()) return true;
    if (got.size() != want.size()) return false;
    int differing = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] == want[i]) continue;
        ++differing;
        if (got[i] != want[i].substr(0, want[i].find(": ") + 2)) return false;
    }
    return differing == 1;
}

struct FaultCase {
    const char *name;
    Fault fault;
    int error;
    bool may_fail; // a clear failure of one call is right too
};

using KernelFaultsTest = KernelFixture;

// Each fault on each call of a listing in turn: the listing is right (or has
// its one failed call), the next one is right, no reply buffer is left and
// each reply was freed once.
TEST_F(KernelFaultsTest, FailedCallsInAListing) {
    const FaultCase cases[] = {
        {"EINTR after the first command was taken", Fault::kPartWritten, EINTR, false},
        {"EINTR after a reply was handed over", Fault::kReplyHandedOver, EINTR, false},
        {"EINTR after the call", Fault::kFailAfter, EINTR, false},
        {"EAGAIN before the call", Fault::kFailBefore, EAGAIN, false},
        {"EAGAIN after the call", Fault::kFailAfter, EAGAIN, false},
        {"EAGAIN after a reply was handed over", Fault::kReplyHandedOver, EAGAIN, false},
        {"ENOMEM before the call", Fault::kFailBefore, ENOMEM, true},
        {"ENOMEM after the call", Fault::kFailAfter, ENOMEM, true},
        {"ENOMEM after the first command was taken", Fault::kPartWritten, ENOMEM, true},
        {"ENOMEM after a reply was handed over", Fault::kReplyHandedOver, ENOMEM, true},
    };
    ManagerPeer manager({"a:org.example.IA", "b:org.example.IB", "c:org.example.IC"});
    const std::vector<std::string> want = {"a: org.example.IA", "b: org.example.IB",
                                           "c: org.example.IC"};
    ASSERT_EQ(list(transport_), want);
    for (const FaultCase &c : cases) {
        for (int call = 1; call <= 16; ++call) {
            std::string context = std::string(c.name) + ", call " + std::to_string(call);
            armed = Armed();
            armed.fault = c.fault, armed.error = c.error, armed.call = call;
            std::vector<std::string> got = list(transport_);
            armed.fault = Fault::kNone;
            if (c.may_fail) {
                EXPECT_TRUE(right_or_one_failure(got, want)) << context;
            } else {
                EXPECT_EQ(got, want) << context;
            }
            EXPECT_EQ(list(transport_), want) << context << ": the listing after it";
            ASSERT_TRUE(android::kernel_transport_flush()) << context;
            DriverCounts counts;
            if (!read_counts(&counts))
                GTEST_SKIP() << "debugfs is not mounted at /sys/kernel/debug";
            EXPECT_EQ(counts.buffers, 0) << context;
            EXPECT_EQ(counts.frees, counts.replies) << context;
        }
    }
}

} // namespace
