// The kernel Binder transport: replies checked against the receive area
// (everywhere), and transactions, objects and references on the real driver
// against the service manager in kernel mode (where /dev/binder exists).

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <binder/IServiceManager.h>
#include <binder/Parcel.h>

#include "kernel_transport.h"
#include "manager_peer.h"

using android::Parcel;
using android::sp;
using android::String16;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kInterfaceTransaction = 0x5f4e5446;

Bytes bytes_of(const Parcel &parcel) {
    return Bytes(parcel.data(), parcel.data() + parcel.dataSize());
}

// A receive area holding one reply: data at 0, offsets after it.
struct Area {
    alignas(8) uint8_t bytes[256] = {};
    binder_transaction_data tr = {};

    uintptr_t begin() const { return reinterpret_cast<uintptr_t>(bytes); }
    // Puts an object of `type` with `handle` at `offset` in the data.
    void object(size_t offset, uint32_t type, uint32_t handle) {
        flat_binder_object object = {};
        object.hdr.type = type;
        object.handle = handle;
        memcpy(bytes + offset, &object, sizeof(object));
    }
    // Data of `size` bytes at 0, then the offsets at 128.
    void reply(size_t size, const std::vector<binder_size_t> &offsets) {
        tr.data_size = size;
        tr.data.ptr.buffer = begin();
        tr.offsets_size = offsets.size() * sizeof(binder_size_t);
        tr.data.ptr.offsets = begin() + 128;
        if (!offsets.empty()) memcpy(bytes + 128, offsets.data(), tr.offsets_size);
    }
};

struct BadReply {
    const char *name;
    void (*shape)(Area *area);
};

TEST(KernelReplyTest, SoundReplyKeepsItsHandles) {
    Area area;
    memset(area.bytes, 0x41, 64);
    area.object(8, BINDER_TYPE_HANDLE, 5);
    area.object(40, BINDER_TYPE_HANDLE, 9);
    area.reply(64, {8, 40});
    android::DecodedReply out;
    ASSERT_TRUE(android::decode_reply(area.tr, area.begin(), sizeof(area.bytes), &out));
    EXPECT_EQ(out.status, android::OK);
    EXPECT_EQ(out.data, area.bytes);
    EXPECT_EQ(out.size, 64u);
    EXPECT_EQ(out.offsets, (std::vector<size_t>{8, 40}));
    EXPECT_EQ(out.handles, (std::vector<uint32_t>{5, 9}));
}

TEST(KernelReplyTest, StatusCodeReplyIsEmpty) {
    Area area;
    int32_t status = -22;
    memcpy(area.bytes, &status, 4);
    area.reply(4, {});
    area.tr.flags = TF_STATUS_CODE;
    android::DecodedReply out;
    ASSERT_TRUE(android::decode_reply(area.tr, area.begin(), sizeof(area.bytes), &out));
    EXPECT_EQ(out.status, -22);
    EXPECT_EQ(out.size, 0u);
}

// Whatever the driver side hands over, nothing past the area is read and a
// reply that does not hold together is refused whole.
TEST(KernelReplyTest, MalformedRepliesAreRefused) {
    const BadReply cases[] = {
        {"status code shorter than 4 bytes",
         [](Area *a) { a->reply(2, {}), a->tr.flags = TF_STATUS_CODE; }},
        {"data before the area", [](Area *a) { a->reply(8, {}), a->tr.data.ptr.buffer -= 4; }},
        {"data past the area", [](Area *a) { a->reply(250, {}), a->tr.data.ptr.buffer += 8; }},
        {"data size that wraps", [](Area *a) { a->reply(8, {}), a->tr.data_size = ~0ull; }},
        {"offsets past the area", [](Area *a) { a->reply(32, {0}), a->tr.offsets_size = 200; }},
        {"offsets size not a whole offset",
         [](Area *a) {
             a->object(0, BINDER_TYPE_HANDLE, 1), a->reply(32, {0}), a->tr.offsets_size = 4;
         }},
        {"misaligned offset",
         [](Area *a) { a->object(2, BINDER_TYPE_HANDLE, 1), a->reply(32, {2}); }},
        {"object past the data",
         [](Area *a) { a->object(16, BINDER_TYPE_HANDLE, 1), a->reply(32, {16}); }},
        {"offset far past the data", [](Area *a) { a->reply(32, {0x100000000ull}); }},
        {"data shorter than an object", [](Area *a) { a->reply(16, {0}); }},
        {"overlapping objects",
         [](Area *a) {
             a->object(0, BINDER_TYPE_HANDLE, 1), a->object(16, BINDER_TYPE_HANDLE, 2);
             a->reply(48, {0, 16});
         }},
        {"offsets out of order",
         [](Area *a) {
             a->object(0, BINDER_TYPE_HANDLE, 1), a->object(24, BINDER_TYPE_HANDLE, 2);
             a->reply(48, {24, 0});
         }},
        {"a local binder object",
         [](Area *a) { a->object(0, BINDER_TYPE_BINDER, 1), a->reply(24, {0}); }},
        {"a weak handle",
         [](Area *a) { a->object(0, BINDER_TYPE_WEAK_HANDLE, 1), a->reply(24, {0}); }},
        {"a file descriptor", [](Area *a) { a->object(0, BINDER_TYPE_FD, 1), a->reply(24, {0}); }},
        {"the null object in the offsets",
         [](Area *a) { a->object(0, BINDER_TYPE_BINDER, 0), a->reply(24, {0}); }},
    };
    for (const BadReply &c : cases) {
        Area area;
        c.shape(&area);
        android::DecodedReply out;
        EXPECT_FALSE(android::decode_reply(area.tr, area.begin(), sizeof(area.bytes), &out))
            << c.name;
    }
}

// A stand-in reference, so that the parcel's object handling can be seen
// without a driver.
class FakeBinder : public android::IBinder {
public:
    android::status_t transact(uint32_t, const Parcel &, Parcel *, uint32_t) override {
        return android::OK;
    }
};

TEST(KernelReplyTest, ParcelReadsItsObjects) {
    Bytes data(56, 0);
    const uint8_t null_object[4] = {0x85, 0x2a, 0x62, 0x73};
    memcpy(&data[24], null_object, 4);
    sp<android::IBinder> held = new FakeBinder();
    Parcel parcel;
    ASSERT_EQ(parcel.setDataWithObjects(data.data(), data.size(), {0}, {held}), android::OK);
    EXPECT_EQ(parcel.objectsCount(), 1u);
    EXPECT_EQ(parcel.readStrongBinder().get(), held.get()); // the object at 0
    EXPECT_EQ(parcel.readStrongBinder(), nullptr);          // the null object at 24: plain data
    sp<android::IBinder> binder;
    EXPECT_EQ(parcel.readStrongBinder(&binder), android::NOT_ENOUGH_DATA); // 8 bytes left
    parcel.setDataPosition(4);
    EXPECT_EQ(parcel.readStrongBinder(&binder), android::BAD_VALUE); // not an object
    EXPECT_EQ(parcel.dataPosition(), 4u);
    EXPECT_EQ(parcel.setDataWithObjects(data.data(), data.size(), {40}, {held}),
              android::BAD_VALUE);
    EXPECT_EQ(parcel.setDataWithObjects(data.data(), data.size(), {2}, {held}), android::BAD_VALUE);
    parcel.setData(data.data(), data.size());
    EXPECT_EQ(parcel.objectsCount(), 0u);
}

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
class KernelTransportTest : public testing::Test {
protected:
    void SetUp() override {
        if (access("/dev/binder", R_OK | W_OK) != 0)
            GTEST_SKIP() << "no /dev/binder here: these run in the ARM guest (tools/arm-vm.sh)";
        unsetenv("HOST_BINDER_SOCKET");
        setenv("KERNEL_BINDER", "1", 1);
        transport_ = android::kernel_transport();
        ASSERT_NE(transport_, nullptr) << "/dev/binder exists but the transport did not open";
    }
    // Looks `name` up on handle 0 and keeps the raw reply in *reply.
    android::status_t check(const char *name, Parcel *reply) {
        Parcel request;
        request.writeString16(String16(name));
        return transport_->transact(0, 1, request, reply, 0);
    }
    android::Transport *transport_ = nullptr;
};

TEST_F(KernelTransportTest, CheckReplyHoldsTheServiceAsAnObject) {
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
    EXPECT_EQ(echo->transact(kInterfaceTransaction, request, &answer), android::OK);
    EXPECT_EQ(answer.readString16(), String16("d"));

    ASSERT_EQ(check("missing", &reply), android::OK);
    EXPECT_EQ(reply.objectsCount(), 0u);
    EXPECT_EQ(bytes_of(reply), (Bytes{0x85, 0x2a, 0x62, 0x73, 0, 0, 0, 0, 0, 0, 0, 0,
                                      0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(transport_->readService(reply), nullptr);
}

// The reply buffer that carried the handle is long freed when it is used.
TEST_F(KernelTransportTest, HandleOutlivesItsReplyBuffer) {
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

TEST_F(KernelTransportTest, ReferencesFollowTheStrongPointers) {
    ManagerPeer manager({"echo:d", "other:o"});
    Refs refs;
    ASSERT_TRUE(android::kernel_transport_flush());
    if (!read_own_refs(&refs)) GTEST_SKIP() << "debugfs is not mounted at /sys/kernel/debug";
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
            EXPECT_EQ(service->transact(kInterfaceTransaction, request, &answer), android::OK);
        }
    }
    ASSERT_TRUE(android::kernel_transport_flush());
    ASSERT_TRUE(read_own_refs(&refs));
    EXPECT_EQ(refs.count, before);
    EXPECT_EQ(refs.strong, 0);
    EXPECT_EQ(refs.weak, 0);
}

TEST_F(KernelTransportTest, ReplyOverSixtyFourKilobytes) {
    ManagerPeer manager({"echo:d"});
    sp<android::IBinder> echo = android::defaultServiceManager()->checkService(String16("echo"));
    ASSERT_NE(echo, nullptr);
    for (int32_t words : {16 * 1024 + 1, 100 * 1024}) {
        Parcel request, answer;
        for (int32_t i = 0; i < words; ++i)
            request.writeInt32(i * 7);
        EXPECT_EQ(echo->transact(7, request, &answer), android::OK) << words;
        EXPECT_EQ(bytes_of(answer), bytes_of(request)) << words;
    }
}

struct StatusCase {
    const char *name;
    uint32_t code;
    android::status_t status;
};

// Status-code replies: empty, with their status; a malformed one is -32.
TEST_F(KernelTransportTest, StatusReplies) {
    ManagerPeer manager({"failing:f:status=-22", "closing:c:close", "short:s:short"});
    const StatusCase cases[] = {
        {"failing", 3, -22},
        {"closing", 3, android::DEAD_OBJECT},
        {"short", 3, android::DEAD_OBJECT},
        {"failing", kInterfaceTransaction, android::OK},
    };
    auto sm = android::defaultServiceManager();
    for (const StatusCase &c : cases) {
        sp<android::IBinder> service = sm->checkService(String16(c.name));
        ASSERT_NE(service, nullptr) << c.name;
        Parcel request, answer;
        answer.writeInt32(1);
        EXPECT_EQ(service->transact(c.code, request, &answer), c.status) << c.name;
        if (c.status != android::OK) {
            EXPECT_EQ(answer.dataSize(), 0u) << c.name;
        }
    }
    Parcel request, answer;
    EXPECT_EQ(transport_->transact(0, 9, request, &answer, 0), -74);
    EXPECT_EQ(answer.dataSize(), 0u);
}

// The manager dies while the call waits: a dead reply, and every later call
// to it or to handle 0 is a dead object too.
TEST_F(KernelTransportTest, DeadReply) {
    ManagerPeer manager({"dying:d:exit"});
    sp<android::IBinder> dying = android::defaultServiceManager()->checkService(String16("dying"));
    ASSERT_NE(dying, nullptr);
    Parcel request, answer;
    request.writeInt32(5);
    answer.writeInt32(1);
    EXPECT_EQ(dying->transact(7, request, &answer), android::DEAD_OBJECT);
    EXPECT_EQ(answer.dataSize(), 0u);
    answer.writeInt32(1);
    EXPECT_EQ(dying->transact(7, request, &answer), android::DEAD_OBJECT);
    EXPECT_EQ(answer.dataSize(), 0u);
    EXPECT_EQ(android::defaultServiceManager()->checkService(String16("dying")), nullptr);
}

TEST_F(KernelTransportTest, OneWayCallGetsNoReply) {
    ManagerPeer manager({"echo:d"});
    sp<android::IBinder> echo = android::defaultServiceManager()->checkService(String16("echo"));
    ASSERT_NE(echo, nullptr);
    Parcel request, answer;
    request.writeInt32(3);
    EXPECT_EQ(echo->transact(7, request, &answer, TF_ONE_WAY), android::OK);
    EXPECT_EQ(answer.dataSize(), 0u);
    // The manager handled the one-way call before this one.
    EXPECT_EQ(echo->transact(8, request, &answer), android::OK);
    EXPECT_NE(manager.log().find("echo 0x00000007 1 03000000\n"), std::string::npos)
        << manager.log();
}

} // namespace
