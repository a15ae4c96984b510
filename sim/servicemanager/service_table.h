// The services that the simulated service manager serves: each with its name,
// how it answers the descriptor query, and how it answers every other code.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

#include <binder/Parcel.h>

// One way of answering a transaction.
struct Answer {
    enum class Kind {
        kDescriptor, // status 0 and `text` as one UTF-16 string
        kEcho,       // status 0 and the request's bytes
        kReply,      // status 0 and `bytes`
        kStatus,     // `status` and no bytes
        kGarbage,    // status 0 and a string whose length runs past the data
        kClose,      // no answer: the connection is closed (on the kernel
                     // driver, which has no connection: DEAD_OBJECT)
        kShort,      // a reply too short to hold a status (on the kernel
                     // driver: a status-code reply of 2 bytes)
        kExit,       // no answer: the manager exits at once, as a peer that died
        kSleep,      // as kEcho, after `status` ms: a call that stays in flight
    };
    Kind kind = Kind::kEcho;
    std::string text;
    std::vector<uint8_t> bytes;
    int32_t status = 0;
};

struct Service {
    std::string name;
    Answer descriptor_query;
    Answer other_codes;
};

struct ServiceTable {
    std::vector<Service> services;                      // in listing order; handle = index + 1
    std::unordered_map<std::u16string, size_t> by_name; // UTF-16 name to index
    // Not 0: handle 0 answers every request (the check, the listing, the
    // ping, any other code) with this status and no data, as a manager that
    // refuses its caller.
    int32_t manager_status = 0;
};

// Parses NAME:DESCRIPTOR[:BEHAVIOUR] and adds it to `table`. DESCRIPTOR is the
// text, or @fail, @empty, @garbage, @close, @short; BEHAVIOUR is echo (the
// default), reply=HEX, status=N, close, short, exit or sleep=MS (echo after
// MS ms: a call that stays in flight). On a bad entry writes why to
// *error and returns false.
bool add_service(ServiceTable *table, const std::string &entry, std::string *error);

// Adds one entry from each line of `path`; blank lines and lines starting with
// "#" are skipped.
bool add_services_from_file(ServiceTable *table, const char *path, std::string *error);

// The index of the service that a check request names; SIZE_MAX for none.
size_t find_service(const ServiceTable &table, const android::Parcel &request);

// The listing: the count, then each name in the table's order.
void write_listing(const ServiceTable &table, android::Parcel *out);
