// The socket server: a poll loop over the listening socket and the
// connections. Handle 0 is the manager; handle h is service h - 1 once a check
// handed it out on the same connection.

#include "socket_server.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <binder/Parcel.h>
#include <utils/Errors.h>

#include "answers.h"
#include "frame.h"
#include "manager_codes.h"
#include "stop_signals.h"

namespace {

using binderwire::FrameReader;

// Nothing closes fd when an entry is destroyed, so whoever drops a Connection must close its
// descriptor first, as serve does before erase.
struct Connection {
    int fd = -1;
    FrameReader inbox;        // bytes received and not yet answered
    std::vector<bool> handed; // handle h is usable once handed[h - 1]
};

// Puts `outcome` on the connection as a reply frame; false when the
// connection must close.
bool send_outcome(int fd, const Outcome &outcome) {
    // A frame of 2 bytes: too short to hold a status.
    static const uint8_t kShortReply[] = {2, 0, 0, 0, 0, 0};
    uint8_t head[binderwire::kReplyHeaderBytes];
    switch (outcome.kind) {
    case Outcome::Kind::kData:
        binderwire::put_reply_header(head, 0, outcome.data.dataSize());
        return binderwire::send_frame(fd, head, sizeof(head), outcome.data.data(),
                                      outcome.data.dataSize());
    case Outcome::Kind::kStatus:
        binderwire::put_reply_header(head, outcome.status, 0);
        return binderwire::send_frame(fd, head, sizeof(head), nullptr, 0);
    case Outcome::Kind::kClose: return false;
    case Outcome::Kind::kShort:
        return binderwire::send_frame(fd, kShortReply, sizeof(kShortReply), nullptr, 0);
    // Ends the whole process at once with status 0: the peer gets no reply, and the cleanup in
    // serve_socket does not run.
    case Outcome::Kind::kExit: _exit(0);
    }
    return false;
}

// Handle 0's check on the socket names the service by its handle, 0 for none,
// and hands that handle to the connection.
Outcome check_service(const ServiceTable &table, Connection *connection,
                      const android::Parcel &request) {
    Outcome outcome;
    size_t index = find_service(table, request);
    // The index is in range because answer_frame sized handed to the service table before calling
    // decide. A service found at index 2 sets handed[2] and is sent to the client as handle 3.
    if (index != SIZE_MAX) connection->handed[index] = true;
    outcome.data.writeInt32(index == SIZE_MAX ? 0 : static_cast<int32_t>(index + 1));
    return outcome;
}

// The handle must be 0 or one already handed out on this connection: handle - 1 indexes the
// services with no check here. A nonzero manager_status comes before the code is looked at, so
// even a check then fails and hands out nothing.
Outcome decide(const ServiceTable &table, Connection *connection,
               const binderwire::Request &request) {
    if (request.handle != binderwire::kManagerHandle) {
        return answer_service(table.services[request.handle - 1], request.code, request.data,
                              request.size);
    }
    if (table.manager_status != 0) return Outcome::of_status(table.manager_status);
    if (request.code != binderwire::kCheckService) return answer_manager(table, request.code);
    android::Parcel parcel;
    parcel.setData(request.data, request.size);
    return check_service(table, connection, parcel);
}

// Answers one frame's transaction; false when the connection must close.
bool answer_frame(const ServiceTable &table, Connection *connection, const uint8_t *payload,
                  size_t size, int log) {
    binderwire::Request request;
    if (!binderwire::parse_request(payload, size, &request)) return false;
    const uint32_t handle = request.handle;
    // Has an effect on the first frame only; later calls keep the handles already given. It must
    // come before the lookup below and before check_service, which both index handed.
    connection->handed.resize(table.services.size(), false);
    // The order of the tests matters: handle 0 must not reach handle - 1, and the bound must hold
    // before handed is read. With 3 services, handle 4 fails the bound and handle 2 needs
    // handed[1].
    bool known = handle == binderwire::kManagerHandle ||
                 (handle <= table.services.size() && connection->handed[handle - 1]);
    // Logged before the answer is worked out, so a transaction that closes the connection or ends
    // the process still leaves its line.
    if (log >= 0) {
        std::string target = handle == binderwire::kManagerHandle ? "servicemanager"
                             : known                              ? table.services[handle - 1].name
                                     : "handle" + std::to_string(handle);
        log_transaction(log, target, request.code, request.flags, request.data, request.size);
    }
    // An unknown handle costs the client an error status, not its connection.
    if (!known) return send_outcome(connection->fd, Outcome::of_status(android::DEAD_OBJECT));
    return send_outcome(connection->fd, decide(table, connection, request));
}

// Reads what the peer sent and answers every whole frame; false when it
// closed or sent something malformed.
bool on_readable(const ServiceTable &table, Connection *connection, int log) {
    ssize_t got = connection->inbox.receive(connection->fd, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    // Zero means the peer closed its end; a negative count here is a real socket error.
    if (got <= 0) return false;
    const uint8_t *payload = nullptr;
    size_t size = 0;
    FrameReader::Next next;
    // One receive may bring several frames, or only part of one, so the loop runs until no whole
    // frame is left. A partial frame stays in inbox for the next round.
    while ((next = connection->inbox.next(&payload, &size)) == FrameReader::Next::kFrame) {
        if (!answer_frame(table, connection, payload, size, log)) return false;
    }
    return next == FrameReader::Next::kPartial;
}

int listen_on(const char *path) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The >= keeps room for the terminating zero, which the strcpy below relies on.
    if (strlen(path) >= sizeof(address.sun_path)) {
        fprintf(stderr, "servicemanager: socket path too long: %s\n", path);
        return -1;
    }
    strcpy(address.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        listen(fd, 16) != 0) {
        // The message comes before close, which could overwrite errno.
        fprintf(stderr, "servicemanager: %s: %s\n", path, strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

void serve(const ServiceTable &table, int listen_fd, int log, volatile sig_atomic_t *stop) {
    sigset_t waiting_mask = block_stop_signals();
    std::vector<Connection> connections;
    while (!*stop) {
        // Rebuilt each round: slot 0 is the listening socket and slot i is connections[i - 1].
        std::vector<pollfd> polled = {{listen_fd, POLLIN, 0}};
        for (const Connection &c : connections)
            polled.push_back({c.fd, POLLIN, 0});
        if (ppoll(polled.data(), polled.size(), nullptr, &waiting_mask) < 0) {
            // A stop signal gets through only during ppoll and ends it with EINTR; going round
            // again tests the flag.
            if (errno == EINTR) continue;
            perror("servicemanager: poll");
            return;
        }
        // Walks backwards so that an erase shifts only entries already handled, and the slots
        // still to visit keep matching their connections.
        for (size_t i = connections.size(); i > 0; --i) {
            if (polled[i].revents == 0 || on_readable(table, &connections[i - 1], log)) continue;
            close(connections[i - 1].fd);
            connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i - 1));
        }
        // Accepting comes after the loop above, as a new connection has no slot in polled until
        // the next round.
        if (polled[0].revents & POLLIN) {
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                connections.emplace_back();
                connections.back().fd = fd;
            }
        }
    }
    for (const Connection &c : connections)
        close(c.fd);
}

} // namespace

int serve_socket(const ServiceTable &table, const char *path, int log,
                 volatile sig_atomic_t *stop) {
    int listen_fd = listen_on(path);
    if (listen_fd < 0) return 1;
    printf("servicemanager: serving %zu services on %s\n", table.services.size(), path);
    // Output to a pipe is buffered, so without the flush a parent waiting for the ready line would
    // not see it.
    fflush(stdout);
    serve(table, listen_fd, log, stop);
    close(listen_fd);
    // Closing the socket leaves its path in the file system, where it would make a later bind
    // fail.
    unlink(path);
    return 0;
}
