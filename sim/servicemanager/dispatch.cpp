// The host service manager's answers: handle 0 looks names up (code 1) and
// lists them (code 2); any other handle is a service answering as configured.

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <binder/Parcel.h>
#include <utils/String16.h>

#include "dispatch.h"

namespace {

// Answers one frame at a time for a connection. answer_transaction() splits off the 12-byte
// header, checks the handle against what this connection was handed, and passes the data to
// answer_manager() for handle 0 or to answer_service() for a service. Both build a reply frame
// through make_reply(), or end the connection with kClose. A service handle works only after a
// check on the same connection has found that service, so `handles` must be kept for the
// connection's whole life.
constexpr uint32_t kInterfaceTransaction = 0x5f4e5446;
constexpr int32_t kUnknownTransaction = -74;
constexpr int32_t kDeadObject = -32;

// Reads little-endian: bytes 46 54 4e 5f give 0x5f4e5446. The top byte is cast first because,
// promoted to int, a value of 0x80 or more would be shifted into the sign bit.
uint32_t get_u32(const uint8_t *in) {
    return in[0] | (in[1] << 8) | (in[2] << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

void put_u32(std::vector<uint8_t> *out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A reply frame: byte count, status, then `data`.
void make_reply(std::vector<uint8_t> *reply, int32_t status, const uint8_t *data, size_t size) {
    reply->clear();
    // The count covers the status and the data but not itself: a status-only reply announces 4 and
    // takes 8 bytes, and 8 bytes of data announce 12.
    put_u32(reply, static_cast<uint32_t>(4 + size));
    put_u32(reply, static_cast<uint32_t>(status));
    reply->insert(reply->end(), data, data + size);
}

void make_reply(std::vector<uint8_t> *reply, int32_t status, const android::Parcel &parcel) {
    make_reply(reply, status, parcel.data(), parcel.dataSize());
}

Verdict answer_manager(const ServiceTable &table, ConnectionHandles *handles, uint32_t code,
                       const android::Parcel &request, std::vector<uint8_t> *reply) {
    android::Parcel out;
    if (code == 1) {
        size_t index = find_service(table, request);
        // Unlocks the handle for later transactions on this connection. answer_transaction() has
        // already sized `handed` to the table.
        if (index != SIZE_MAX) handles->handed[index] = true;
        // Handles are index + 1 because 0 is the manager itself, which leaves 0 free to mean "not
        // found": the first service gets handle 1.
        out.writeInt32(index == SIZE_MAX ? 0 : static_cast<int32_t>(index + 1));
    } else if (code == 2) {
        write_listing(table, &out);
    } else {
        make_reply(reply, kUnknownTransaction, nullptr, 0);
        return Verdict::kReply;
    }
    make_reply(reply, 0, out);
    return Verdict::kReply;
}

Verdict answer_service(const Answer &answer, const uint8_t *data, size_t size,
                       std::vector<uint8_t> *reply) {
    android::Parcel out;
    switch (answer.kind) {
    case Answer::kDescriptor: out.writeString16(android::String16(answer.text.c_str())); break;
    case Answer::kEcho: out.setData(data, size); break;
    case Answer::kReply: out.setData(answer.bytes.data(), answer.bytes.size()); break;
    case Answer::kStatus: make_reply(reply, answer.status, nullptr, 0); return Verdict::kReply;
    case Answer::kGarbage: out.writeInt32(1000); break; // 1000 units announced, none sent
    case Answer::kClose: return Verdict::kClose;
    // The count says 2 and two bytes follow, so the frame is complete but cannot hold the 4-byte
    // status.
    case Answer::kShort: *reply = {2, 0, 0, 0, 0, 0}; return Verdict::kReply;
    // Ends the whole process, not just this connection, with no reply and without flushing stdio.
    case Answer::kExit: _exit(0);
    }
    make_reply(reply, 0, out);
    return Verdict::kReply;
}

} // namespace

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

size_t find_service(const ServiceTable &table, const android::Parcel &request) {
    android::String16 name = request.readString16();
    // The explicit length keeps any zero unit inside the name as part of the lookup key.
    auto found = table.by_name.find(std::u16string(name, name.size()));
    return found == table.by_name.end() ? SIZE_MAX : found->second;
}

void write_listing(const ServiceTable &table, android::Parcel *out) {
    out->writeInt32(static_cast<int32_t>(table.services.size()));
    for (const Service &service : table.services)
        out->writeString16(android::String16(service.name.c_str()));
}

Verdict answer_transaction(const ServiceTable &table, ConnectionHandles *handles,
                           const uint8_t *payload, size_t size, std::vector<uint8_t> *reply,
                           int log) {
    // Handle, code and flags take 4 bytes each; a shorter payload cannot be parsed, so the
    // connection ends without a log line.
    if (size < 12) return Verdict::kClose;
    uint32_t handle = get_u32(payload), code = get_u32(payload + 4), flags = get_u32(payload + 8);
    const uint8_t *data = payload + 12;
    size_t data_size = size - 12;
    // Fills in false for all services on a connection's first transaction; later calls leave the
    // flags as they are while the table keeps its size.
    handles->handed.resize(table.services.size(), false);
    // The bound is tested before the flag is read. With 3 services, handle 4 fails the bound, and
    // handle 2 passes only if handed[1] is set.
    bool known = handle == 0 || (handle <= table.services.size() && handles->handed[handle - 1]);
    // Logging comes before answering, so a transaction that makes the process exit still leaves
    // its line.
    if (log >= 0) {
        std::string target = handle == 0 ? "servicemanager"
                             : known     ? table.services[handle - 1].name
                                         : "handle" + std::to_string(handle);
        log_transaction(log, target, code, flags, data, data_size);
    }
    // A handle that was not handed out gets an error status, but the connection stays open.
    if (!known) {
        make_reply(reply, kDeadObject, nullptr, 0);
        return Verdict::kReply;
    }
    if (handle == 0) {
        android::Parcel request;
        request.setData(data, data_size);
        return answer_manager(table, handles, code, request, reply);
    }
    const Service &service = table.services[handle - 1];
    const Answer &answer =
        code == kInterfaceTransaction ? service.descriptor_query : service.other_codes;
    return answer_service(answer, data, data_size, reply);
}
