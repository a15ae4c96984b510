// servicemanager: a stand-in of the Binder service manager. It listens on a
// Unix socket, or with --kernel is the context manager of the kernel driver,
// and serves a fixed list of simulated services, each answering as its entry
// says; on the socket a malformed frame closes only that one connection.

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dispatch.h"
#include "kernel_manager.h"
#include "service_table.h"
#include "stop_signals.h"

namespace {

// Serves the table to many Unix socket clients from a single thread, or hands it to serve_kernel
// when --kernel is given. On the socket, serve waits for the listener and the clients together;
// on_readable collects a client's bytes in its Connection, and serve_frames answers each whole
// frame through answer_transaction. A false from either of these two makes serve close that one
// connection. The signal handler ends the loop by setting stop_requested, after which main removes
// the socket path.
constexpr uint32_t kMaxFrameBytes = 1024 * 1024;

constexpr char kUsage[] =
    "Usage: servicemanager [--log FILE] [--services FILE] SOCKET [NAME:DESCRIPTOR[:BEHAVIOUR]]...\n"
    "       servicemanager --kernel [--log FILE] [--services FILE] "
    "[NAME:DESCRIPTOR[:BEHAVIOUR]]...\n"
    "  DESCRIPTOR: the text, or @fail, @empty, @garbage, @close, @short\n"
    "  BEHAVIOUR for other codes: echo (default), reply=HEX, status=N, close, short, exit\n"
    "  On the kernel driver close answers status -32, and short a 2-byte status.\n";

volatile sig_atomic_t stop_requested = 0;

// State of one accepted client. There is no destructor that closes fd, so entries can move within
// the vector freely, and serve must close fd wherever it drops one. The handles are kept per
// connection, so a handle given to one client means nothing on another.
struct Connection {
    int fd = -1;
    std::vector<uint8_t> pending; // bytes received and not yet answered
    ConnectionHandles handles;
};

struct Options {
    const char *log_path = nullptr;
    const char *socket_path = nullptr;
    bool kernel = false;
    ServiceTable table;
};

void on_stop(int) {
    stop_requested = 1;
}

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a peer that has gone
// into an error return; otherwise SIGPIPE would end the whole manager.
bool send_all(int fd, const uint8_t *bytes, size_t size) {
    while (size > 0) {
        ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// Answers every whole frame received so far; false when the connection must close.
bool serve_frames(const ServiceTable &table, Connection *connection, int log) {
    std::vector<uint8_t> &pending = connection->pending;
    size_t used = 0;
    std::vector<uint8_t> reply;
    // used counts the bytes already answered and never passes pending.size(), so the unsigned
    // subtraction cannot wrap.
    while (pending.size() - used >= 4) {
        const uint8_t *head = pending.data() + used;
        // The length is little-endian and does not count its own 4 bytes: 1, 0, 0x10, 0 gives 1 +
        // 16 * 65536 = 1048577, one over the limit. The top byte is made unsigned before the shift
        // because 128 or more would overflow an int.
        uint32_t size = head[0] | (head[1] << 8) | (head[2] << 16) | (uint32_t(head[3]) << 24);
        // Tested before waiting for the body, so the 4 length bytes are enough to refuse an
        // oversized frame.
        if (size > kMaxFrameBytes) return false;
        // The frame is still incomplete; its bytes stay in pending until a later read brings the
        // rest.
        if (pending.size() - used - 4 < size) break;
        if (answer_transaction(table, &connection->handles, head + 4, size, &reply, log) ==
                Verdict::kClose ||
            !send_all(connection->fd, reply.data(), reply.size()))
            return false;
        used += 4 + size;
    }
    // Erased once, after the loop, because head points into this vector while frames are being
    // answered.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    return true;
}

// Reads what the peer sent; false when it closed or sent something malformed.
bool on_readable(const ServiceTable &table, Connection *connection, int log) {
    uint8_t buffer[65536];
    // The socket itself is blocking, so MSG_DONTWAIT keeps a wakeup without data from stalling the
    // other clients. What does not fit in the buffer stays queued, and the next ppoll reports it
    // again.
    ssize_t got = recv(connection->fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (got <= 0) return false;
    connection->pending.insert(connection->pending.end(), buffer, buffer + got);
    return serve_frames(table, connection, log);
}

int listen_on(const char *path) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // A path exactly as long as sun_path is refused too, since strcpy also writes the terminating
    // zero.
    if (strlen(path) >= sizeof(address.sun_path)) {
        fprintf(stderr, "servicemanager: socket path too long: %s\n", path);
        return -1;
    }
    strcpy(address.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        listen(fd, 16) != 0) {
        // Printed before the close below, which could change errno.
        fprintf(stderr, "servicemanager: %s: %s\n", path, strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

void serve(const ServiceTable &table, int listen_fd, int log) {
    sigset_t waiting_mask = block_stop_signals();
    std::vector<Connection> connections;
    while (!stop_requested) {
        // Rebuilt on each round: entry 0 is the listener and entry i belongs to connections[i -
        // 1].
        std::vector<pollfd> polled = {{listen_fd, POLLIN, 0}};
        for (const Connection &c : connections)
            polled.push_back({c.fd, POLLIN, 0});
        // waiting_mask is in force only during the wait, and ppoll switches to it atomically, so a
        // signal blocked until then interrupts the wait and is not lost after the test of
        // stop_requested.
        if (ppoll(polled.data(), polled.size(), nullptr, &waiting_mask) < 0) {
            if (errno == EINTR) continue;
            perror("servicemanager: poll");
            return;
        }
        // Goes backwards because erasing shifts the later connections down. If the second of three
        // is dropped at i = 2, only the third moves, and it was handled at i = 3.
        for (size_t i = connections.size(); i > 0; --i) {
            if (polled[i].revents == 0 || on_readable(table, &connections[i - 1], log)) continue;
            close(connections[i - 1].fd);
            connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i - 1));
        }
        // Comes after the loop above, since a connection added earlier would have no entry in
        // polled.
        if (polled[0].revents & POLLIN) {
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) connections.push_back(Connection{fd, {}, {}});
        }
    }
    for (const Connection &c : connections)
        close(c.fd);
}

bool read_options(int argc, char **argv, Options *options) {
    static const option kLong[] = {{"log", required_argument, nullptr, 'l'},
                                   {"services", required_argument, nullptr, 's'},
                                   {"kernel", no_argument, nullptr, 'k'},
                                   {nullptr, 0, nullptr, 0}};
    std::string error;
    int opt;
    // The leading + ends option parsing at the first other word, so a later word starting with a
    // dash is not taken as an option.
    while ((opt = getopt_long(argc, argv, "+l:s:", kLong, nullptr)) != -1) {
        if (opt == 'l')
            options->log_path = optarg;
        else if (opt == 'k')
            options->kernel = true;
        else if (opt == 's' && add_services_from_file(&options->table, optarg, &error))
            continue;
        else if (opt == 's')
            return fprintf(stderr, "servicemanager: %s\n", error.c_str()), false;
        else
            return false;
    }
    if (!options->kernel && optind >= argc) return false;
    if (!options->kernel) options->socket_path = argv[optind++];
    // These entries join those from --services in the same table, so a name used in both is
    // refused as listed twice.
    for (; optind < argc; ++optind) {
        if (add_service(&options->table, argv[optind], &error)) continue;
        fprintf(stderr, "servicemanager: %s\n", error.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    Options options;
    if (!read_options(argc, argv, &options)) {
        fputs(kUsage, stderr);
        return 2;
    }
    int log = -1;
    if (options.log_path != nullptr &&
        (log = open(options.log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) < 0) {
        fprintf(stderr, "servicemanager: %s: %s\n", options.log_path, strerror(errno));
        return 1;
    }
    struct sigaction action = {};
    action.sa_handler = on_stop; // no SA_RESTART: poll returns on the signal
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    if (options.kernel) return serve_kernel(options.table, log, &stop_requested);
    int listen_fd = listen_on(options.socket_path);
    if (listen_fd < 0) return 1;
    printf("servicemanager: serving %zu services on %s\n", options.table.services.size(),
           options.socket_path);
    // Output to a pipe or file is buffered, so without the flush a parent waiting for this line
    // would not see it while the manager serves.
    fflush(stdout);
    serve(options.table, listen_fd, log);
    close(listen_fd);
    // Closing the socket leaves its path in the file system, and a later bind to an existing path
    // fails.
    unlink(options.socket_path);
    return 0;
}
