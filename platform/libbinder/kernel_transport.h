// The kernel Binder transport: transactions through /dev/binder from one
// thread with no looper, and the references the process holds on the handles
// it received in replies.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <linux/android/binder.h>

#include <vector>

#include "transport.h"

namespace android {

// The size of the read-only receive area that replies land in.
constexpr size_t kReceiveAreaBytes = size_t{1024} * 1024;

// The driver transport of this process, opened on first use and never freed;
// null when /dev/binder does not open or speaks another protocol version.
Transport *kernel_transport();

// Sends the commands queued since the last transaction (buffer frees and
// reference changes) now rather than with the next one. False when the
// driver refused them or the transport is not open.
bool kernel_transport_flush();

// What a reply held, once checked against the receive area.
struct DecodedReply {
    status_t status = OK;          // OK, or the status of a status-code reply
    const uint8_t *data = nullptr; // in the receive area; none for a status-code reply
    size_t size = 0;
    std::vector<size_t> offsets;   // of the strong handle objects in the data
    std::vector<uint32_t> handles; // handles[i] is the handle at offsets[i]
};

// Checks the reply `tr` against the receive area [area, area + area_size)
// and describes what it holds in *out, replacing what *out held. False for a
// reply whose data or offsets leave the area, whose offsets are misaligned,
// out of order or out of range, whose objects are anything but strong
// handles, or whose status code does not fit; nothing of such a reply may be
// used.
bool decode_reply(const binder_transaction_data &tr, uintptr_t area, size_t area_size,
                  DecodedReply *out);

} // namespace android
