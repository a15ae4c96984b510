// The cost floor for "service list" on the kernel Binder driver: the same
// transactions as the tool, made with raw BINDER_WRITE_READ ioctls, and the
// same lines on standard output. Benchmark use only; it trusts its peer and
// handles ASCII names only. BARE_LIKE_TOOL=1 adds what the tool must do on
// top of the transactions: its own references on each handle, and one write
// per line.

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <linux/android/binder.h>

#include <string>
#include <vector>

#include "bare_strings.h"

namespace {

int fd = -1;
std::vector<uint8_t> commands; // written with the next transaction
bool like_tool = false;

template <typename T> void put(uint32_t command, const T &arg) {
    size_t at = commands.size();
    commands.resize(at + 4 + sizeof(arg));
    memcpy(&commands[at], &command, 4);
    memcpy(&commands[at + 4], &arg, sizeof(arg));
}

binder_uintptr_t address_of(const void *pointer) {
    return static_cast<binder_uintptr_t>(reinterpret_cast<uintptr_t>(pointer));
}

// One transaction; false when no BR_REPLY came. The reply stays in the
// receive area until freed.
bool transact(uint32_t handle, uint32_t code, const std::vector<uint8_t> &data,
              binder_transaction_data *reply) {
    binder_transaction_data tr = {};
    tr.target.handle = handle;
    tr.code = code;
    tr.data_size = data.size();
    tr.data.ptr.buffer = address_of(data.data());
    put(BC_TRANSACTION, tr);
    uint8_t in[256];
    for (;;) {
        binder_write_read bwr = {};
        bwr.write_buffer = address_of(commands.data());
        bwr.write_size = commands.size();
        bwr.read_buffer = address_of(in);
        bwr.read_size = sizeof(in);
        if (ioctl(fd, BINDER_WRITE_READ, &bwr) < 0) return false;
        commands.erase(commands.begin(), commands.begin() + bwr.write_consumed);
        for (size_t at = 0; at + 4 <= bwr.read_consumed;) {
            uint32_t command;
            memcpy(&command, in + at, 4);
            if (command == BR_REPLY) memcpy(reply, in + at + 4, sizeof(*reply));
            if (command == BR_REPLY) return true;
            if (command == BR_DEAD_REPLY || command == BR_FAILED_REPLY) return false;
            at += 4 + _IOC_SIZE(command);
        }
    }
}

const uint8_t *bytes_of(const binder_transaction_data &tr) {
    return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(tr.data.ptr.buffer));
}

// The descriptor of `name`, or "" when it has none. The check reply's buffer
// is kept until the query is answered: it holds the handle alive meanwhile.
std::string descriptor_of(const std::string &name) {
    binder_transaction_data check, query;
    if (!transact(0, 1, string_data(name), &check)) return "";
    std::string descriptor;
    flat_binder_object object;
    memcpy(&object, bytes_of(check), sizeof(object));
    bool hold = like_tool && check.offsets_size != 0;
    if (hold) {
        put(BC_INCREFS, object.handle);
        put(BC_ACQUIRE, object.handle);
    }
    if (check.offsets_size != 0 && transact(object.handle, 0x5f4e5446, {}, &query)) {
        size_t at = 0;
        if ((query.flags & TF_STATUS_CODE) == 0) descriptor = read_string(bytes_of(query), &at);
        put(BC_FREE_BUFFER, query.data.ptr.buffer);
    }
    put(BC_FREE_BUFFER, check.data.ptr.buffer);
    if (hold) {
        put(BC_RELEASE, object.handle);
        put(BC_DECREFS, object.handle);
    }
    return descriptor;
}

} // namespace

int main() {
    like_tool = getenv("BARE_LIKE_TOOL") != nullptr;
    if (like_tool) setvbuf(stdout, nullptr, _IOLBF, 0);
    fd = open("/dev/binder", O_RDWR | O_CLOEXEC);
    if (fd < 0 || mmap(nullptr, 1024 * 1024, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED)
        return 20;
    binder_transaction_data list;
    if (!transact(0, 2, {}, &list)) return 1;
    const uint8_t *data = bytes_of(list);
    uint32_t count = get_u32(data);
    printf("Found %u services:\n", count);
    size_t offset = 4;
    for (uint32_t i = 0; i < count; ++i) {
        std::string name = read_string(data, &offset);
        printf("%u\t%s: [%s]\n", i, name.c_str(), descriptor_of(name).c_str());
    }
    return 0;
}
