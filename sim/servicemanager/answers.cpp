// The simulated services' answers, and the transaction log.

#include "answers.h"

#include <stdio.h>
#include <unistd.h>

#include <binder/IBinder.h>
#include <utils/Errors.h>
#include <utils/String16.h>

#include "manager_codes.h"

// Turns a table entry or a request to handle 0 into an Outcome, without touching any connection.
// For the kinds that close, cut short or exit, only the kind is recorded, and the server that
// receives the Outcome has to act on it. The log line is written separately, by log_transaction().
Outcome Outcome::of_status(int32_t status) {
    Outcome outcome;
    outcome.kind = Kind::kStatus;
    outcome.status = status;
    return outcome;
}

Outcome answer_service(const Service &service, uint32_t code, const uint8_t *data, size_t size) {
    const Answer &how = code == android::IBinder::INTERFACE_TRANSACTION ? service.descriptor_query
                                                                        : service.other_codes;
    Outcome outcome;
    switch (how.kind) {
    case Answer::Kind::kDescriptor:
        outcome.data.writeString16(android::String16(how.text.c_str()));
        break;
    case Answer::Kind::kSleep:
        // For this kind `status` holds milliseconds: 250 becomes 250000 microseconds. The calling
        // thread is blocked for that long.
        usleep(static_cast<useconds_t>(how.status) * 1000); // then echo
        [[fallthrough]];
    case Answer::Kind::kEcho: outcome.data.setData(data, size); break;
    case Answer::Kind::kReply: outcome.data.setData(how.bytes.data(), how.bytes.size()); break;
    case Answer::Kind::kGarbage:
        outcome.data.writeInt32(1000);
        break; // 1000 units announced, none sent
    case Answer::Kind::kStatus: return Outcome::of_status(how.status);
    case Answer::Kind::kClose: outcome.kind = Outcome::Kind::kClose; break;
    case Answer::Kind::kShort: outcome.kind = Outcome::Kind::kShort; break;
    case Answer::Kind::kExit: outcome.kind = Outcome::Kind::kExit; break;
    }
    return outcome;
}

Outcome answer_manager(const ServiceTable &table, uint32_t code) {
    Outcome outcome;
    // A default Outcome is kData with an empty parcel, which is the ping's success reply.
    if (code == binderwire::kPing) return outcome;
    if (code != binderwire::kListServices) return Outcome::of_status(android::UNKNOWN_TRANSACTION);
    write_listing(table, &outcome.data);
    return outcome;
}

// Code 2 with flags 0 and bytes 01 ff gives "<target> 0x00000002 0 01ff"; without data a "-" keeps
// the last column filled. The line is built whole and handed to a single write().
void log_transaction(int log, const std::string &target, uint32_t code, uint32_t flags,
                     const uint8_t *data, size_t size) {
    std::string line = target;
    char item[32];
    snprintf(item, sizeof(item), " 0x%08x %u ", code, flags);
    line += item;
    for (size_t i = 0; i < size; ++i) {
        snprintf(item, sizeof(item), "%02x", data[i]);
        line += item;
    }
    if (size == 0) line += '-';
    line += '\n';
    if (write(log, line.data(), line.size()) < 0) perror("servicemanager: log");
}
