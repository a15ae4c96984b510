// Fuzzes the check of a reply the kernel driver hands over: whatever the
// transaction record says, nothing outside the receive area may be read, and
// a reply that is taken must hold together.
// Input: flags, data at (i32, from the area's start), data size, offsets at
// (i32), offsets size, each a little-endian u32; the rest is the area, in a
// buffer of exactly its size.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "kernel_transport.h"

namespace {

constexpr size_t kHeaderBytes = 5 * 4;

uint32_t word(const uint8_t *in, int index) {
    uint32_t value;
    memcpy(&value, in + 4 * index, 4);
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    if (size < kHeaderBytes) return 0;
    std::vector<uint8_t> area(input + kHeaderBytes, input + size);
    uint64_t begin = reinterpret_cast<uintptr_t>(area.data());
    binder_transaction_data tr = {};
    tr.flags = word(input, 0);
    tr.data.ptr.buffer = begin + static_cast<int32_t>(word(input, 1));
    tr.data_size = word(input, 2);
    tr.data.ptr.offsets = begin + static_cast<int32_t>(word(input, 3));
    tr.offsets_size = word(input, 4);
    android::DecodedReply out;
    if (!android::decode_reply(tr, static_cast<uintptr_t>(begin), area.size(), &out)) return 0;
    // A taken reply lies in the area, and so does every object in it.
    if (out.size > 0 &&
        (out.data < area.data() || out.size > area.size() - (out.data - area.data())))
        abort();
    if (out.offsets.size() != out.handles.size()) abort();
    for (size_t offset : out.offsets)
        if (offset % 4 != 0 || offset + sizeof(flat_binder_object) > out.size) abort();
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < out.size; ++i)
        sum = sum + out.data[i];
    return 0;
}
