// The kernel Binder transport's check of the replies the driver hands over,
// against a receive area in memory, and the parcel that holds what it took.

#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include <binder/Parcel.h>

#include "driver.h"
#include "kernel_transport.h"

using android::Parcel;
using android::sp;

namespace {

using Bytes = std::vector<uint8_t>;

// A receive area holding one reply: data at 0, offsets after it. The area
// given to the check may end before the bytes do, so that a range past its
// end is still readable memory.
struct Area {
    alignas(8) uint8_t bytes[256] = {};
    size_t size = sizeof(bytes); // of the area as the check sees it
    binder_transaction_data tr = {};

    uintptr_t begin() const { return reinterpret_cast<uintptr_t>(bytes); }
    // Puts an object of `type` with `handle` at `offset` in the data.
    void object(size_t offset, uint32_t type, uint32_t handle) {
        flat_binder_object object = {};
        object.hdr.type = type;
        object.handle = handle;
        memcpy(bytes + offset, &object, sizeof(object));
    }
    // Data of `size` bytes at 0, then the offsets at `offsets_at`.
    void reply(size_t size, const std::vector<binder_size_t> &offsets, size_t offsets_at = 128) {
        tr.data_size = size;
        tr.data.ptr.buffer = begin();
        tr.offsets_size = offsets.size() * sizeof(binder_size_t);
        tr.data.ptr.offsets = begin() + offsets_at;
        if (!offsets.empty()) memcpy(bytes + offsets_at, offsets.data(), tr.offsets_size);
    }
    // A status-code reply of `status`.
    void status_code(int32_t status) {
        memcpy(bytes, &status, 4);
        reply(4, {});
        tr.flags = TF_STATUS_CODE;
    }
    bool decode(android::DecodedReply *out) const {
        return android::decode_reply(tr, begin(), size, out);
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

struct EdgeReply {
    const char *name;
    void (*shape)(Area *area);
    size_t size;    // of the data taken
    size_t handles; // how many
};

// The driver packs replies to the end of the area: a reply whose data or
// offsets end exactly there is sound.
TEST(KernelReplyTest, RepliesEndingAtTheEndOfTheArea) {
    const EdgeReply cases[] = {
        {"data to the end, no offsets, at the end",
         [](Area *a) { a->size = 64, a->reply(64, {}, 64); }, 64, 0},
        {"offsets to the end",
         [](Area *a) {
             a->object(0, BINDER_TYPE_HANDLE, 3), a->reply(24, {0}, 24);
             a->size = 24 + sizeof(binder_size_t);
         },
         24, 1},
        {"status code to the end",
         [](Area *a) { a->reply(4, {}), a->tr.flags = TF_STATUS_CODE, a->size = 4; }, 0, 0},
    };
    for (const EdgeReply &c : cases) {
        Area area;
        c.shape(&area);
        android::DecodedReply out;
        EXPECT_TRUE(area.decode(&out)) << c.name;
        EXPECT_EQ(out.size, c.size) << c.name;
        EXPECT_EQ(out.handles.size(), c.handles) << c.name;
    }
}

TEST(KernelReplyTest, StatusCodeReplyIsEmpty) {
    Area area;
    area.status_code(-22);
    android::DecodedReply out;
    ASSERT_TRUE(android::decode_reply(area.tr, area.begin(), sizeof(area.bytes), &out));
    EXPECT_EQ(out.status, -22);
    EXPECT_EQ(out.size, 0u);
}

// The transport decodes every reply into one description: each decode
// replaces what the one before left, handles and data included.
TEST(KernelReplyTest, ReusedDescriptionHoldsOnlyTheLastReply) {
    Area with_handles;
    with_handles.object(8, BINDER_TYPE_HANDLE, 5);
    with_handles.reply(64, {8});
    Area status_code;
    status_code.status_code(-22);
    android::DecodedReply out;
    ASSERT_TRUE(with_handles.decode(&out));
    ASSERT_TRUE(status_code.decode(&out));
    EXPECT_EQ(out.status, -22);
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(out.size, 0u);
    EXPECT_TRUE(out.offsets.empty());
    EXPECT_TRUE(out.handles.empty());
    ASSERT_TRUE(with_handles.decode(&out));
    ASSERT_TRUE(with_handles.decode(&out));
    EXPECT_EQ(out.status, android::OK);
    EXPECT_EQ(out.handles, (std::vector<uint32_t>{5}));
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
        {"sound offsets just past the area",
         [](Area *a) { a->object(0, BINDER_TYPE_HANDLE, 1), a->reply(24, {0}), a->size = 128; }},
        {"sound offsets ending past the area",
         [](Area *a) { a->object(0, BINDER_TYPE_HANDLE, 1), a->reply(24, {0}), a->size = 132; }},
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
        {"data shorter than the handle object at 0",
         [](Area *a) { a->object(0, BINDER_TYPE_HANDLE, 1), a->reply(16, {0}); }},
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
        EXPECT_FALSE(area.decode(&out)) << c.name;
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

Bytes held(const binderwire::Commands &commands) {
    return Bytes(commands.data(), commands.data() + commands.size());
}

// The commands gathered for a write keep their bytes and order through
// growth, a tail put back in front, a call taken out and trading places.
TEST(CommandsTest, KeepTheirBytesInOrder) {
    binderwire::Commands commands;
    Bytes model;
    for (uint32_t handle = 0; handle < 100; ++handle) { // 800 bytes: grown more than once
        binderwire::put_command(&commands, BC_ACQUIRE, handle);
        const uint32_t words[] = {BC_ACQUIRE, handle};
        model.insert(model.end(), reinterpret_cast<const uint8_t *>(words),
                     reinterpret_cast<const uint8_t *>(words) + sizeof(words));
    }
    ASSERT_EQ(held(commands), model);
    const uint8_t unsent[] = {1, 2, 3, 4, 5, 6, 7, 8};
    commands.prepend(unsent, sizeof(unsent));
    model.insert(model.begin(), unsent, unsent + sizeof(unsent));
    commands.erase(16, 40);
    model.erase(model.begin() + 16, model.begin() + 40);
    EXPECT_EQ(held(commands), model);

    binderwire::Commands other;
    binderwire::put_command(&other, BC_ENTER_LOOPER);
    commands.swap(other);
    EXPECT_EQ(held(other), model);
    EXPECT_EQ(held(commands), Bytes({0x0c, 0x63, 0x00, 0x00})); // BC_ENTER_LOOPER
    other.clear();
    EXPECT_TRUE(other.empty());
    binderwire::put_command(&other, BC_ENTER_LOOPER);
    EXPECT_EQ(held(other), held(commands));
}

} // namespace

// The command buffer's allocations (operator new[]) with a guard after the
// room asked for: a write past the room shows when the room is freed.
namespace {

constexpr size_t kGuardBytes = 32;
constexpr uint8_t kGuard = 0xa5;
std::atomic<int> broken_guards{0};

void *guarded_new(size_t size) {
    // 16 bytes in front hold the size and keep the alignment.
    uint8_t *block = static_cast<uint8_t *>(malloc(16 + size + kGuardBytes));
    if (block == nullptr) return nullptr;
    memcpy(block, &size, sizeof(size));
    memset(block + 16 + size, kGuard, kGuardBytes);
    return block + 16;
}

void guarded_delete(void *pointer) {
    if (pointer == nullptr) return;
    uint8_t *block = static_cast<uint8_t *>(pointer) - 16;
    size_t size;
    memcpy(&size, block, sizeof(size));
    for (size_t i = 0; i < kGuardBytes; ++i)
        if (block[16 + size + i] != kGuard) {
            ++broken_guards;
            break;
        }
    free(block);
}

} // namespace

void *operator new[](size_t size) {
    void *pointer = guarded_new(size);
    if (pointer == nullptr) throw std::bad_alloc();
    return pointer;
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
    return guarded_new(size);
}
void operator delete[](void *pointer) noexcept {
    guarded_delete(pointer);
}
void operator delete[](void *pointer, size_t) noexcept {
    guarded_delete(pointer);
}
void operator delete[](void *pointer, const std::nothrow_t &) noexcept {
    guarded_delete(pointer);
}

namespace {

// `count` bytes, none of them 0, following on from `*next`.
Bytes never_zero(size_t count, uint8_t *next) {
    Bytes bytes(count);
    for (uint8_t &byte : bytes) {
        byte = *next;
        *next = *next == 255 ? 1 : *next + 1;
    }
    return bytes;
}

void append(binderwire::Commands *commands, Bytes *model, const Bytes &bytes) {
    commands->append(bytes.data(), bytes.size());
    model->insert(model->end(), bytes.begin(), bytes.end());
}

// Two buffers grown in pieces of each size with bytes that are never 0,
// swapped, then grown again, each against a plain byte model: no byte lost
// at a growth's edge, and no write past the room either has.
TEST(CommandsTest, GrowAndSwapAgainstAPlainModel) {
    for (size_t piece : {1, 3, 4, 8, 100, 255, 256, 257, 1000}) {
        const std::string context = "pieces of " + std::to_string(piece);
        uint8_t next = 1;
        {
            binderwire::Commands large, small;
            Bytes large_model, small_model;
            while (large_model.size() < 3000)
                append(&large, &large_model, never_zero(piece, &next));
            append(&small, &small_model, never_zero(4, &next));
            ASSERT_EQ(held(large), large_model) << context;
            large.swap(small);
            large_model.swap(small_model);
            for (size_t round = 0; round < 2; ++round) {
                while (large_model.size() < 6000u * (round + 1))
                    append(&large, &large_model, never_zero(piece, &next));
                while (small_model.size() < 3000u * (round + 1))
                    append(&small, &small_model, never_zero(piece, &next));
                EXPECT_EQ(held(large), large_model) << context << ", round " << round;
                EXPECT_EQ(held(small), small_model) << context << ", round " << round;
                large.swap(small);
                large_model.swap(small_model);
            }
            const Bytes front = never_zero(piece, &next);
            small.prepend(front.data(), front.size());
            small_model.insert(small_model.begin(), front.begin(), front.end());
            EXPECT_EQ(held(small), small_model) << context << ", put back in front";
        }
        EXPECT_EQ(broken_guards, 0) << context << ": a write past a buffer's room";
    }
}

} // namespace
