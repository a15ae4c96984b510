// The simulated service manager's service list: read from its command line
// or a file, looked up by name and listed.

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <utils/Errors.h>
#include <utils/String16.h>

#include "service_table.h"

namespace {

// Builds the service table from NAME:DESCRIPTOR[:BEHAVIOUR] entries and answers name lookups and
// the listing from it. add_services_from_file hands each usable line to add_service, which splits
// it, lets parse_descriptor and parse_behaviour fill the two answers, and appends the service.
// by_name and services grow together and nothing here removes or reorders entries, so an index
// stored in by_name stays the service's position in services.
bool parse_hex(const std::string &hex, std::vector<uint8_t> *bytes) {
    if (hex.size() % 2 != 0) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        char pair[3] = {hex[i], hex[i + 1], 0};
        // strtoul alone would also take a space or a sign, so a pair such as "+1" has to be
        // refused here.
        if (!isxdigit(static_cast<unsigned char>(pair[0])) ||
            !isxdigit(static_cast<unsigned char>(pair[1])))
            return false;
        bytes->push_back(static_cast<uint8_t>(strtoul(pair, nullptr, 16)));
    }
    return true;
}

// A leading @ is reserved for the special words, so a misspelt one is refused instead of becoming
// a descriptor. Empty text is accepted and gives the same answer as @empty.
bool parse_descriptor(const std::string &text, Answer *answer) {
    if (text == "@fail")
        answer->kind = Answer::Kind::kStatus, answer->status = android::UNKNOWN_TRANSACTION;
    else if (text == "@empty")
        answer->kind = Answer::Kind::kDescriptor;
    else if (text == "@garbage")
        answer->kind = Answer::Kind::kGarbage;
    else if (text == "@close")
        answer->kind = Answer::Kind::kClose;
    else if (text == "@short")
        answer->kind = Answer::Kind::kShort;
    else if (!text.empty() && text[0] == '@')
        return false;
    else
        answer->kind = Answer::Kind::kDescriptor, answer->text = text;
    return true;
}

// An entry without a behaviour and one ending in a bare colon both arrive here as empty text and
// mean echo. Each branch sets the kind and only the field that this kind uses.
bool parse_behaviour(const std::string &text, Answer *answer) {
    if (text.empty() || text == "echo") {
        answer->kind = Answer::Kind::kEcho;
    } else if (text.compare(0, 6, "reply=") == 0) {
        answer->kind = Answer::Kind::kReply;
        return parse_hex(text.substr(6), &answer->bytes);
    } else if (text.compare(0, 7, "status=") == 0) {
        char *end = nullptr;
        errno = 0;
        long value = strtol(text.c_str() + 7, &end, 10);
        if (end == text.c_str() + 7 || *end != '\0' || errno != 0) return false;
        answer->kind = Answer::Kind::kStatus;
        answer->status = static_cast<int32_t>(value);
    } else if (text == "close") {
        answer->kind = Answer::Kind::kClose;
    } else if (text == "short") {
        answer->kind = Answer::Kind::kShort;
    } else if (text == "exit") {
        answer->kind = Answer::Kind::kExit;
    } else if (text.compare(0, 6, "sleep=") == 0) {
        char *end = nullptr;
        errno = 0;
        long ms = strtol(text.c_str() + 6, &end, 10);
        // "sleep=" without digits, trailing text and values outside 0 to 60000 are refused, so one
        // call is held for a minute at most.
        if (end == text.c_str() + 6 || *end != '\0' || errno != 0 || ms < 0 || ms > 60000)
            return false;
        answer->kind = Answer::Kind::kSleep;
        answer->status = static_cast<int32_t>(ms);
    } else {
        return false;
    }
    return true;
}

} // namespace

// The table is touched only after both answers have parsed, so a refused entry leaves it as it
// was.
bool add_service(ServiceTable *table, const std::string &entry, std::string *error) {
    size_t first = entry.find(':');
    if (first == std::string::npos || first == 0) {
        *error = "expected NAME:DESCRIPTOR[:BEHAVIOUR]: " + entry;
        return false;
    }
    // Only the first two colons split the entry. For "echo:d:reply=00" first is 4 and second is 6,
    // so the descriptor is the 6 - 4 - 1 = 1 character "d" and the behaviour is "reply=00".
    size_t second = entry.find(':', first + 1);
    Service service;
    service.name = entry.substr(0, first);
    std::string descriptor = entry.substr(
        first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    std::string behaviour = second == std::string::npos ? "" : entry.substr(second + 1);
    if (!parse_descriptor(descriptor, &service.descriptor_query) ||
        !parse_behaviour(behaviour, &service.other_codes)) {
        *error = "bad descriptor or behaviour: " + entry;
        return false;
    }
    android::String16 name16(service.name.c_str());
    std::u16string key(static_cast<const char16_t *>(name16), name16.size());
    // The index is taken before the push_back below, so it is the place the service is about to
    // get. emplace inserts nothing for a name already present, whether that came from a file or
    // the command line.
    if (!table->by_name.emplace(key, table->services.size()).second) {
        *error = "service listed twice: " + service.name;
        return false;
    }
    table->services.push_back(std::move(service));
    return true;
}

// Stops at the first bad entry; services added from earlier lines stay in the table.
bool add_services_from_file(ServiceTable *table, const char *path, std::string *error) {
    FILE *file = fopen(path, "re");
    if (file == nullptr) {
        *error = std::string(path) + ": " + strerror(errno);
        return false;
    }
    // getline allocates this buffer and enlarges it as needed, so it is freed once, after the
    // loop, on success and failure alike.
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    bool ok = true;
    while (ok && (length = getline(&line, &capacity, file)) >= 0) {
        std::string entry(line, static_cast<size_t>(length));
        // Strips the carriage return too, so files with CRLF line ends work.
        while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r'))
            entry.pop_back();
        if (entry.empty() || entry[0] == '#') continue;
        ok = add_service(table, entry, error);
    }
    free(line);
    fclose(file);
    return ok;
}

// Expects the name at the request's read position and skips no header before it. Reading moves
// that position although the parcel is const.
size_t find_service(const ServiceTable &table, const android::Parcel &request) {
    android::String16 name = request.readString16();
    auto found = table.by_name.find(std::u16string(name, name.size()));
    return found == table.by_name.end() ? SIZE_MAX : found->second;
}

// Writes no status word of its own. One service named "echo" takes 20 bytes: 4 for the count, 4
// for the length and 12 for four characters and a terminator, padded to a multiple of 4.
void write_listing(const ServiceTable &table, android::Parcel *out) {
    out->writeInt32(static_cast<int32_t>(table.services.size()));
    for (const Service &service : table.services)
        out->writeString16(android::String16(service.name.c_str()));
}
