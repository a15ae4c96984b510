// Objects and references on the kernel Binder driver, against the service
// manager in kernel mode: the check reply's object, the handle it carries and
// the references this process holds on it. They skip where /dev/binder does
// not exist; the ARM guest runs them.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <binder/IServiceManager.h>
#include <binder/Parcel.h>

#include "kernel_fixture.h"
#include "kernel_transport.h"
#include "manager_codes.h"
#include "manager_peer.h"
#include "parcel_bytes.h"

using android::Parcel;
using android::sp;
using android::String16;

namespace {

// This process's references on the driver, from debugfs.
struct Refs {
    int count = 0, strong = 0, weak = 0;
};

bool read_own_refs(Refs *refs) {
    std::ifstream in("/sys/kernel/debug/binder/proc/" + std::to_string(getpid()));
    if (!in) return false;
    *refs = Refs();
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find(" s ");
        int strong = 0, weak = 0;
        if (line.compare(0, 6, "  ref ") != 0 || at == std::string::npos ||
            sscanf(line.c_str() + at, " s %d w %d", &strong, &weak) != 2)
            continue;
        ++refs->count, refs->strong += strong, refs->weak += weak;
    }
    return true;
}

// The tests on the driver: each with its own manager, one at a time.
constexpr char kNoDebugfs[] = "debugfs is not mounted at /sys/kernel/debug";

class KernelObjectsTest : public KernelFixture {
protected:
    // This process's references once every waiting command is written; false
    // where debugfs is not mounted.
    bool flushed_refs(Refs *refs) {
        EXPECT_TRUE(android::kernel_transport_flush());
        return read_own_refs(refs);
    }

    // Looks `name` up on handle 0 and keeps the raw reply in *reply.
    android::status_t check(const char *name, Parcel *reply) {
        Parcel request;
        request.writeString16(String16(name));
        return transport_->transact(binderwire::kManagerHandle, binderwire::kCheckService, request,
                                    reply, 0);
    }
};

TEST_F(KernelObjectsTest, CheckReplyHoldsTheServiceAsAnObject) {
    ManagerPeer manager({"echo:d"});
    Parcel reply;
    ASSERT_EQ(check("echo", &reply), android::OK);
    ASSERT_EQ(reply.dataSize(), sizeof(flat_binder_object));
    ASSERT_EQ(reply.objectsCount(), 1u);
    EXPECT_EQ(reply.objects()[0], 0u);
    flat_binder_object object;
    memcpy(&object, reply.data(), sizeof(object));
    EXPECT_EQ(object.hdr.type, static_cast<uint32_t>(BINDER_TYPE_HANDLE));
    sp<android::IBinder> echo = transport_->readService(reply);
    ASSERT_NE(echo, nullptr);
    Parcel request, answer;
    EXPECT_EQ(echo->transact(android::IBinder::INTERFACE_TRANSACTION, request, &answer),
              android::OK);
    EXPECT_EQ(answer.readString16(), String16("d"));

    ASSERT_EQ(check("missing", &reply), android::OK);
    EXPECT_EQ(reply.objectsCount(), 0u);
    EXPECT_EQ(bytes_of(reply), (Bytes{0x85, 0x2a, 0x62, 0x73, 0, 0, 0, 0, 0, 0, 0, 0,
                                      0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(transport_->readService(reply), nullptr);
}

// The reply buffer that carried the handle is long freed when it is used.
TEST_F(KernelObjectsTest, HandleOutlivesItsReplyBuffer) {
    ManagerPeer manager({"echo:d"});
    sp<android::IBinder> echo = android::defaultServiceManager()->checkService(String16("echo"));
    ASSERT_NE(echo, nullptr);
    ASSERT_TRUE(android::kernel_transport_flush());
    for (int i = 0; i < 3; ++i) {
        Parcel request, answer;
        request.writeInt32(i);
        EXPECT_EQ(echo->transact(7, request, &answer), android::OK) << i;
        EXPECT_EQ(bytes_of(answer), bytes_of(request)) << i;
        ASSERT_TRUE(android::kernel_transport_flush());
    }
}

TEST_F(KernelObjectsTest, ReferencesFollowTheStrongPointers) {
    ManagerPeer manager({"echo:d", "other:o"});
    Refs refs;
    if (!flushed_refs(&refs)) GTEST_SKIP() << kNoDebugfs;
    const int before = refs.count;
    {
        auto sm = android::defaultServiceManager();
        sp<android::IBinder> a = sm->checkService(String16("echo"));
        sp<android::IBinder> b = sm->checkService(String16("echo"));
        sp<android::IBinder> c = sm->checkService(String16("other"));
        ASSERT_TRUE(android::kernel_transport_flush());
        ASSERT_TRUE(read_own_refs(&refs));
        EXPECT_EQ(refs.count, before + 2); // one reference per node
        EXPECT_EQ(refs.strong, 3);
        EXPECT_EQ(refs.weak, 3);
        b.clear();
        ASSERT_TRUE(android::kernel_transport_flush());
        ASSERT_TRUE(read_own_refs(&refs));
        EXPECT_EQ(refs.strong, 2);
        // A listing as the service tool makes it: check and query each name.
        android::Vector<String16> names = sm->listServices();
        ASSERT_EQ(names.size(), 2u);
        for (size_t i = 0; i < names.size(); ++i) {
            sp<android::IBinder> service = sm->checkService(names[i]);
            Parcel request, answer;
            ASSERT_NE(service, nullptr);
            EXPECT_EQ(service->transact(android::IBinder::INTERFACE_TRANSACTION, request, &answer),
                      android::OK);
        }
    }
    ASSERT_TRUE(android::kernel_transport_flush());
    ASSERT_TRUE(read_own_refs(&refs));
    EXPECT_EQ(refs.count, before);
    EXPECT_EQ(refs.strong, 0);
    EXPECT_EQ(refs.weak, 0);
}

} // namespace

namespace {

// A reference dropped while another thread's call is in flight: that call
// holds the conversation with the driver, so the release waits in the queue
// and goes out with the next transaction, before it; no flush needed.
TEST_F(KernelObjectsTest, ReleaseQueuedDuringACallGoesOutWithTheNextOne) {
    // The slow service answers this late; the reference is dropped once the
    // call has had time to reach it.
    constexpr int kSlowAnswerMs = 400;
    constexpr useconds_t kReachedUs = 150 * 1000;
    ManagerPeer manager({"slow:s:sleep=" + std::to_string(kSlowAnswerMs), "echo:d"});
    auto sm = android::defaultServiceManager();
    sp<android::IBinder> slow = sm->checkService(String16("slow"));
    sp<android::IBinder> echo = sm->checkService(String16("echo"));
    ASSERT_NE(slow, nullptr);
    ASSERT_NE(echo, nullptr);
    Refs refs; // with a reference on each service
    if (!flushed_refs(&refs)) GTEST_SKIP() << kNoDebugfs;
    const int held = refs.count;
    android::status_t in_flight = android::UNKNOWN_TRANSACTION;
    std::thread caller([&] {
        Parcel request, answer;
        request.writeInt32(1);
        in_flight = slow->transact(7, request, &answer);
    });
    usleep(kReachedUs); // the caller waits on the manager's answer
    echo.clear();
    caller.join();
    EXPECT_EQ(in_flight, android::OK);
    // The next transaction: a lookup, whose reply's reference goes with
    // the lookup's result.
    EXPECT_NE(sm->checkService(String16("slow")), nullptr);
    ASSERT_TRUE(read_own_refs(&refs));
    // Echo's reference is gone; slow's stays (its strong count is the
    // driver's business until the lookup's buffer is freed).
    EXPECT_EQ(refs.count, held - 1) << "the release queued during the call was not sent";
}

} // namespace
