// The client side of the host Binder transport against a scripted peer on a
// real Unix socket: frame layout, statuses, every transport failure, and the
// descriptors it leaves.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <binder/IServiceManager.h>
#include <binder/Parcel.h>

#include "bounds.h"
#include "socket_transport.h"

using android::Parcel;
using android::String16;

namespace {

using Bytes = std::vector<uint8_t>;

// A socket's path in a new folder under /tmp, removed with it.
struct SocketPath {
    SocketPath() {
        char pattern[] = "/tmp/transport_test.XXXXXX";
        dir = mkdtemp(pattern);
        path = dir + "/binder";
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    }
    ~SocketPath() {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    const sockaddr *to() const { return reinterpret_cast<const sockaddr *>(&address); }
    // A socket bound to the path, listening with `backlog` when that is not
    // negative; -1 (errno set) when either fails.
    int bound(int backlog) const {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && bind(fd, to(), sizeof(address)) == 0 &&
            (backlog < 0 || listen(fd, backlog) == 0))
            return fd;
        if (fd >= 0) close(fd);
        return -1;
    }

    std::string dir, path;
    sockaddr_un address = {};
};

// A peer that accepts one connection, reads one request frame, answers with
// `answer` (raw bytes, frame header included), waits for `requests` - 1 more
// requests without answering them, and closes; with the client to talk to it.
class ScriptedPeer {
public:
    explicit ScriptedPeer(Bytes answer, int requests = 1)
        : answer_(std::move(answer)), requests_(requests), listen_fd_(socket_.bound(1)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedPeer() {
        client_.disconnect();
        thread_.join();
        close(listen_fd_);
    }
    // The client, connected to this peer.
    android::SocketTransport &client() {
        EXPECT_TRUE(client_.connect(socket_.path.c_str())) << socket_.path;
        return client_;
    }
    Bytes request; // the request frame as received, header included

private:
    void serve() {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        uint8_t buffer[4096];
        ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        if (got > 0) request.assign(buffer, buffer + got);
        send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        for (int i = 1; i < requests_ && got > 0; ++i)
            got = recv(fd, buffer, sizeof(buffer), 0);
        close(fd);
    }

    Bytes answer_;
    int requests_;
    SocketPath socket_;
    int listen_fd_;
    std::thread thread_;
    android::SocketTransport client_;
};

Bytes bytes_of(const Parcel &parcel) {
    return Bytes(parcel.data(), parcel.data() + parcel.dataSize());
}

TEST(TransportTest, SendsOneFrameAndReadsTheReply) {
    ScriptedPeer peer({12, 0, 0, 0, 0xb6, 0xff, 0xff, 0xff, 1, 2, 3, 4, 5, 6, 7, 8});
    android::SocketTransport &client = peer.client();
    Parcel data, reply;
    data.writeInt32(0x01020304);
    EXPECT_EQ(client.transact(9, android::IBinder::INTERFACE_TRANSACTION, data, &reply, 0x10),
              android::UNKNOWN_TRANSACTION);
    EXPECT_EQ(bytes_of(reply), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    client.disconnect();
    EXPECT_EQ(peer.request,
              (Bytes{16, 0, 0, 0, 9, 0, 0, 0, 0x46, 0x54, 0x4e, 0x5f, 0x10, 0, 0, 0, 4, 3, 2, 1}));
}

struct Failure {
    const char *name;
    Bytes answer;
};

// Each failure gives DEAD_OBJECT with an empty reply, and so does every later
// call.
TEST(TransportTest, TransportFailuresAreDeadObject) {
    const Failure cases[] = {
        {"peer closes", {}},
        {"frame shorter than a status", {2, 0, 0, 0, 0, 0}},
        {"frame cut short", {8, 0, 0, 0, 0, 0, 0, 0}},
        {"oversized frame", {1, 0, 0x10, 0, 0, 0, 0, 0}},
    };
    for (const Failure &c : cases) {
        ScriptedPeer peer(c.answer);
        android::SocketTransport &client = peer.client();
        Parcel data, reply;
        reply.writeInt32(1);
        EXPECT_EQ(client.transact(1, 1, data, &reply, 0), android::DEAD_OBJECT) << c.name;
        EXPECT_EQ(reply.dataSize(), 0u) << c.name;
        reply.writeInt32(1);
        EXPECT_EQ(client.transact(1, 1, data, &reply, 0), android::DEAD_OBJECT) << c.name;
        EXPECT_EQ(reply.dataSize(), 0u) << c.name;
    }
}

// A reply frame of status 0 and `size` data bytes counting 0, 1, 2, ...
Bytes reply_frame(size_t size) {
    Bytes frame(8 + size);
    uint32_t count = static_cast<uint32_t>(4 + size);
    for (int i = 0; i < 4; ++i)
        frame[i] = static_cast<uint8_t>(count >> (8 * i));
    for (size_t i = 0; i < size; ++i)
        frame[8 + i] = static_cast<uint8_t>(i);
    return frame;
}

// A reply that fills the receive buffer to within 4 bytes, followed by an
// empty frame in those 4 bytes: the empty frame ends exactly at the end of
// the buffer, and the next call fails cleanly on it.
TEST(TransportTest, EmptyFrameAtTheEndOfTheBuffer) {
    Bytes answer = reply_frame(64 * 1024 - 12);
    answer.insert(answer.end(), {0, 0, 0, 0});
    ScriptedPeer peer(answer, 2);
    android::SocketTransport &client = peer.client();
    Parcel data, reply;
    EXPECT_EQ(client.transact(1, 1, data, &reply, 0), android::OK);
    EXPECT_EQ(reply.dataSize(), 64u * 1024 - 12);
    EXPECT_EQ(client.transact(1, 1, data, &reply, 0), android::DEAD_OBJECT);
    EXPECT_EQ(reply.dataSize(), 0u);
}

// The descriptors this process has open, by number, with what each is.
std::map<int, std::string> open_descriptors() {
    std::map<int, std::string> found;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return found;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || atoi(entry->d_name) == dirfd(dir)) continue;
        char target[256] = {};
        std::string path = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(path.c_str(), target, sizeof(target) - 1) < 0) continue;
        found[atoi(entry->d_name)] = target;
    }
    closedir(dir);
    return found;
}

// A connect that fails closes the socket it made.
TEST(TransportTest, FailedConnectLeavesNoDescriptor) {
    SocketPath unbound; // bound, never listening
    std::string file = unbound.dir + "/file";
    int bound = unbound.bound(-1);
    ASSERT_GE(bound, 0) << strerror(errno);
    close(bound);
    close(open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    const struct {
        const char *name;
        std::string path;
    } cases[] = {
        {"no such socket", unbound.dir + "/missing"},
        {"nobody listening", unbound.path},
        {"not a socket", file},
    };
    for (const auto &c : cases) {
        std::map<int, std::string> before = open_descriptors();
        android::SocketTransport client;
        EXPECT_FALSE(client.connect(c.path.c_str())) << c.name;
        EXPECT_EQ(open_descriptors(), before) << c.name;
    }
    unlink(file.c_str());
}

// After a transport failure the closed descriptor's number may go to another
// file: a later call must fail without writing into it. The peer is this
// thread's, so that no other descriptor comes and goes meanwhile.
TEST(TransportTest, LaterCallsLeaveAReusedDescriptorAlone) {
    SocketPath socket_path;
    int listener = socket_path.bound(1);
    ASSERT_GE(listener, 0) << strerror(errno);
    std::map<int, std::string> before = open_descriptors();
    android::SocketTransport client;
    ASSERT_TRUE(client.connect(socket_path.path.c_str())) << strerror(errno);
    int connection = -1;
    for (const auto &entry : open_descriptors())
        if (before.count(entry.first) == 0) connection = entry.first;
    ASSERT_GE(connection, 0) << "no descriptor for the connection";
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0) << strerror(errno);
    close(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)); // the peer goes away
    Parcel data, reply;
    data.writeInt32(7);
    EXPECT_EQ(client.transact(1, 1, data, &reply, 0), android::DEAD_OBJECT);

    // The pipe takes the connection's number.
    ASSERT_EQ(dup3(ends[1], connection, O_CLOEXEC), connection) << strerror(errno);
    close(ends[1]);
    EXPECT_EQ(client.transact(1, 1, data, &reply, 0), android::DEAD_OBJECT);
    EXPECT_EQ(reply.dataSize(), 0u);
    client.disconnect();
    char byte;
    EXPECT_EQ(read(ends[0], &byte, 1), -1) << "a later call wrote into the reused descriptor";
    EXPECT_EQ(errno, EAGAIN) << strerror(errno);
    EXPECT_EQ(fcntl(connection, F_GETFD), FD_CLOEXEC)
        << "the transport closed a descriptor that was no longer its own";
    for (int fd : {connection, ends[0], listener})
        close(fd);
}

TEST(TransportTest, NoSocketNoManager) {
    unsetenv("HOST_BINDER_SOCKET");
    android::SocketTransport client;
    EXPECT_FALSE(client.connect(""));
    EXPECT_FALSE(client.connect("/nonexistent/binder"));
    EXPECT_FALSE(client.connect(std::string(200, 'x').c_str()));
    // Where the kernel driver opens, an unset variable means the driver.
    if (access("/dev/binder", R_OK | W_OK) != 0) {
        EXPECT_EQ(android::defaultServiceManager(), nullptr);
    }
}

std::atomic<int> signals_caught{0};

void on_signal(int) {
    signals_caught++;
}

// The state letter of thread `tid` of this process ('S': asleep); '?' unknown.
char thread_state(long tid) {
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    FILE *file = fopen(path.c_str(), "re");
    if (file == nullptr) return '?';
    char line[512] = {};
    bool read = fgets(line, sizeof(line), file) != nullptr;
    fclose(file);
    const char *end_of_name = read ? strrchr(line, ')') : nullptr;
    return end_of_name != nullptr && end_of_name[1] == ' ' ? end_of_name[2] : '?';
}

// Waits, within a bound, until `ready` holds.
template <typename Ready> bool wait_until(Ready ready) {
    constexpr int kLookAgainUs = 500; // how often `ready` is asked
    for (int i = 0; i < harness::kInProcessWaitMs * 1000 / kLookAgainUs && !ready(); ++i)
        usleep(kLookAgainUs);
    return ready();
}

// A signal arrives while the connect waits for room in the listener's full
// backlog: the connect goes on, and completes once there is room.
TEST(TransportTest, InterruptedConnectCompletes) {
    SocketPath socket_path;
    const std::string &path = socket_path.path;
    int listener = socket_path.bound(0);
    ASSERT_GE(listener, 0) << strerror(errno);
    int filler = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); // fills the backlog
    ASSERT_EQ(connect(filler, socket_path.to(), sizeof(socket_path.address)), 0) << strerror(errno);

    struct sigaction action = {}, saved = {};
    action.sa_handler = on_signal; // no SA_RESTART: the connect returns EINTR
    sigaction(SIGUSR1, &action, &saved);
    android::SocketTransport client;
    std::atomic<long> tid{0};
    bool connected = false;
    int error = 0;
    std::thread connecting([&] {
        tid = syscall(SYS_gettid);
        connected = client.connect(path.c_str());
        error = errno;
    });
    EXPECT_TRUE(wait_until([&] { return tid != 0 && thread_state(tid) == 'S'; }))
        << "the connect never waited";
    pthread_kill(connecting.native_handle(), SIGUSR1);
    EXPECT_TRUE(wait_until([] { return signals_caught > 0; })) << "the signal never came";
    int first = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); // room for one more
    connecting.join();
    EXPECT_TRUE(connected) << strerror(error);
    // A connect that returned has its connection queued already: a listener
    // that does not wait makes a lost one fail here at once, not hang.
    fcntl(listener, F_SETFL, O_NONBLOCK);
    int second = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(second, 0) << "the client's connection never reached the listener";

    sigaction(SIGUSR1, &saved, nullptr);
    for (int fd : {first, second, filler, listener})
        if (fd >= 0) close(fd);
}

} // namespace
