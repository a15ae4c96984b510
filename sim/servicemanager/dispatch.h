// Answering one transaction frame of the host Binder transport.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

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
