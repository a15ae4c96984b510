// What the simulated service manager answers, whatever carries the
// transaction: each service as its table entry says, and handle 0's listing.
// Each server puts the outcome on its own wire. Also the log line that both
// servers write for every transaction.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <binder/Parcel.h>

#include "service_table.h"

// One answer, before a server puts it on its wire.
struct Outcome {
    enum class Kind {
        kData,   // status 0 and `data`
        kStatus, // `status` and no data
        kClose,  // the caller's connection breaks
        kShort,  // a reply too short to hold a status
        kExit,   // none: the manager exits at once, as a peer that died
    };
    Kind kind = Kind::kData;
    android::Parcel data;
    int32_t status = 0;

    static Outcome of_status(int32_t status);
};

// How `service` answers `code` with the request data [data, data + size).
Outcome answer_service(const Service &service, uint32_t code, const uint8_t *data, size_t size);

// How handle 0 answers any code but the check, whose reply names a service in
// each transport's own form: the listing, an empty reply to the ping, or
// UNKNOWN_TRANSACTION.
Outcome answer_manager(const ServiceTable &table, uint32_t code);

// One log line: the target, the code, the flags and the data bytes in hex.
void log_transaction(int log, const std::string &target, uint32_t code, uint32_t flags,
                     const uint8_t *data, size_t size);
