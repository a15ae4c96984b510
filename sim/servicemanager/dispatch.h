// Answering one transaction frame of the host Binder transport.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <binder/Parcel.h>

#include "service_table.h"

// What one connection has been given: handle h is usable once handed[h - 1].
struct ConnectionHandles {
    std::vector<bool> handed;
};

enum class Verdict { kReply, kClose };

// Answers the transaction in `payload` (a frame without its byte count). On
// kReply, *reply holds the whole reply frame; kClose ends the connection.
// `log`, when not negative, gets one line for the transaction.
Verdict answer_transaction(const ServiceTable &table, ConnectionHandles *handles,
                           const uint8_t *payload, size_t size, std::vector<uint8_t> *reply,
                           int log);

// The index of the service that a check request names; SIZE_MAX for none.
size_t find_service(const ServiceTable &table, const android::Parcel &request);

// The listing: the count, then each name in the table's order.
void write_listing(const ServiceTable &table, android::Parcel *out);

// One log line: the target, the code, the flags and the data bytes in hex.
void log_transaction(int log, const std::string &target, uint32_t code, uint32_t flags,
                     const uint8_t *data, size_t size);
