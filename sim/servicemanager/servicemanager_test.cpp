// The service manager on the socket against raw clients: its answers on handle 0,
// handles valid only on the connection that got them, and malformed frames
// that close that one connection and nothing else; its command line.

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_env.h"
#include "manager_codes.h"
#include "manager_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;

class RawClient {
public:
    explicit RawClient(const char *path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof(address.sun_path), "%s", path);
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    }
    ~RawClient() { close(fd_); }

    void send_bytes(const Bytes &bytes) {
        ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Everything the manager sends until it closes, or one reply frame.
    Bytes receive(bool until_close) {
        Bytes got;
        uint8_t buffer[4096];
        ssize_t n;
        while ((n = recv(fd_, buffer, sizeof(buffer), 0)) > 0) {
            got.insert(got.end(), buffer, buffer + n);
            if (!until_close && got.size() >= 4 && got.size() - 4 >= size_t(got[0] | (got[1] << 8)))
                break;
        }
        return got;
    }

private:
    int fd_ = -1;
};

Bytes le32(uint32_t value) {
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

// A transaction frame with `data` after handle, code and flags.
Bytes frame(uint32_t handle, uint32_t code, const Bytes &data = {}) {
    Bytes out = le32(static_cast<uint32_t>(12 + data.size()));
    for (uint32_t word : {handle, code, 0u}) {
        Bytes w = le32(word);
        out.insert(out.end(), w.begin(), w.end());
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

const Bytes kEchoName = {4, 0, 0, 0, 'e', 0, 'c', 0, 'h', 0, 'o', 0, 0, 0, 0, 0};

struct AnswerCase {
    const char *name;
    Bytes request;
    Bytes reply;
};

TEST(ServiceManagerTest, AnswersOnHandleZero) {
    const AnswerCase cases[] = {
        {"check a present name", frame(0, 1, kEchoName), {8, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
        {"check a missing name",
         frame(0, 1, {1, 0, 0, 0, 'x', 0, 0, 0}),
         {8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"check with no name", frame(0, 1), {8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"list", frame(0, 2), {24, 0, 0,   0, 0,   0, 0,   0, 1,   0, 0, 0, 4, 0,
                               0,  0, 'e', 0, 'c', 0, 'h', 0, 'o', 0, 0, 0, 0, 0}},
        {"unknown code", frame(0, 9), {4, 0, 0, 0, 0xb6, 0xff, 0xff, 0xff}},
        {"ping", frame(0, binderwire::kPing), {4, 0, 0, 0, 0, 0, 0, 0}},
        {"handle never handed out", frame(1, 7), {4, 0, 0, 0, 0xe0, 0xff, 0xff, 0xff}},
    };
    ManagerPeer manager({"echo:d"});
    for (const AnswerCase &c : cases) {
        RawClient client(manager.socket());
        client.send_bytes(c.request);
        EXPECT_EQ(client.receive(false), c.reply) << c.name;
    }
}

// With --manager-status, handle 0 answers every code with that status and no
// data; the services it would hand out are not looked up.
TEST(ServiceManagerTest, ManagerStatusAnswersEveryRequest) {
    const AnswerCase cases[] = {
        {"check a present name", frame(0, 1, kEchoName), {4, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}},
        {"list", frame(0, 2), {4, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}},
        {"ping", frame(0, binderwire::kPing), {4, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}},
        {"unknown code", frame(0, 9), {4, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}},
    };
    ManagerPeer manager({"echo:d"}, {"--manager-status", "-1"});
    for (const AnswerCase &c : cases) {
        RawClient client(manager.socket());
        client.send_bytes(c.request);
        EXPECT_EQ(client.receive(false), c.reply) << c.name;
    }
    RawClient client(manager.socket());
    client.send_bytes(frame(0, 1, kEchoName));
    client.receive(false);
    client.send_bytes(frame(1, 7));
    EXPECT_EQ(client.receive(false), (Bytes{4, 0, 0, 0, 0xe0, 0xff, 0xff, 0xff}))
        << "a check refused still handed out the service";
}

TEST(ServiceManagerTest, HandlesBelongToTheirConnection) {
    ManagerPeer manager({"echo:d"});
    RawClient first(manager.socket()), second(manager.socket());
    first.send_bytes(frame(0, 1, kEchoName));
    first.receive(false);
    first.send_bytes(frame(1, 7, {5, 0, 0, 0}));
    EXPECT_EQ(first.receive(false), (Bytes{8, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0}));
    second.send_bytes(frame(1, 7, {5, 0, 0, 0}));
    EXPECT_EQ(second.receive(false), (Bytes{4, 0, 0, 0, 0xe0, 0xff, 0xff, 0xff}));
}

struct MalformedCase {
    const char *name;
    Bytes bytes;
};

// Each malformed frame closes its connection without a reply; a client on
// another connection, open before and after, is still served.
TEST(ServiceManagerTest, MalformedFramesCloseOnlyTheirConnection) {
    const MalformedCase cases[] = {
        {"frame over 1 MiB", {1, 0, 0x10, 0}},
        {"frame too short for a transaction", {8, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
        {"empty frame", {0, 0, 0, 0}},
    };
    ManagerPeer manager({"echo:d"});
    RawClient bystander(manager.socket());
    for (const MalformedCase &c : cases) {
        RawClient client(manager.socket());
        client.send_bytes(c.bytes);
        EXPECT_EQ(client.receive(true), Bytes()) << c.name;
        bystander.send_bytes(frame(0, 1, kEchoName));
        EXPECT_EQ(bystander.receive(false), (Bytes{8, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0})) << c.name;
    }
    EXPECT_TRUE(manager.alive());
}

// A service that exits takes the whole manager down, as a peer that died.
TEST(ServiceManagerTest, ExitBehaviourEndsTheManager) {
    ManagerPeer manager({"dying:d:exit"});
    RawClient client(manager.socket());
    client.send_bytes(frame(0, 1, {5, 0, 0, 0, 'd', 0, 'y', 0, 'i', 0, 'n', 0, 'g', 0, 0, 0}));
    EXPECT_EQ(client.receive(false), (Bytes{8, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
    client.send_bytes(frame(1, 7));
    EXPECT_EQ(client.receive(true), Bytes());
    constexpr int kLookAgainMs = 10; // how often the manager is looked at
    const timespec pause = {0, kLookAgainMs * 1000 * 1000};
    for (int i = 0; i < harness::kChildWaitMs / kLookAgainMs && manager.alive(); ++i)
        nanosleep(&pause, nullptr);
    EXPECT_FALSE(manager.alive());
}

struct CommandLineCase {
    const char *name;
    Words args;
    int status;
    std::string err; // the start of standard error
};

// Runs the manager with `args` and returns its exit status; *err gets its
// standard error.
int run_manager(const Words &args, std::string *err) {
    harness::ChildOptions options;
    options.argv = {harness::env_or("SERVICEMANAGER_BIN", "servicemanager")};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.unset_env = {"HOST_BINDER_SOCKET"};
    options.emulated = false;
    options.out = harness::Stream::kNull;
    harness::ChildResult result = harness::run_child(options);
    *err = result.err;
    return result.code;
}

TEST(ServiceManagerTest, CommandLine) {
    std::vector<CommandLineCase> cases = {
        {"no socket", {}, 2, "Usage: servicemanager"},
        {"bad entry", {"/tmp/x", "nocolon"}, 2, "servicemanager: expected NAME:DESCRIPTOR"},
        {"bad behaviour", {"/tmp/x", "a:b:sometimes"}, 2, "servicemanager: bad descriptor"},
        // In kernel mode every word is a service: a socket path is a bad entry.
        {"socket path in kernel mode", {"--kernel", "/tmp/x"}, 2, "servicemanager: expected"},
        {"manager status 0",
         {"--manager-status", "0", "/tmp/x"},
         2,
         "servicemanager: bad status: 0"},
        {"manager status not a number",
         {"--manager-status", "-1x", "/tmp/x"},
         2,
         "servicemanager: bad status: -1x"},
        {"manager status out of range",
         {"--manager-status", "2147483648", "/tmp/x"},
         2,
         "servicemanager: bad status: 2147483648"},
    };
    if (access("/dev/binder", F_OK) != 0)
        cases.push_back({"no driver", {"--kernel", "a:b"}, 1, "servicemanager: /dev/binder: "});
    for (const CommandLineCase &c : cases) {
        std::string err;
        EXPECT_EQ(run_manager(c.args, &err), c.status) << c.name;
        EXPECT_EQ(err.compare(0, c.err.size(), c.err), 0) << c.name << ": " << err;
    }
}

} // namespace
