// Fuzzes the agent's two bus callbacks with one D-Bus message per input, on a
// real peer-to-peer connection whose far end reads back every reply.
// Input: byte 0 picks the sender in bits 0-1 (0: the daemon's owner ":1.1",
// 1: a stranger ":1.7", 2: the bus driver, 3: whatever the message carries)
// and reject_requests in bit 2; the rest is one marshalled message.

#include <dbus/dbus.h>
#include <limits.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../agent_state.h"
#include "../daemon_owner.h"
#include "../handler.h"

namespace {

constexpr char kDaemonOwner[] = ":1.1";
constexpr char kBusDriver[] = "org.freedesktop.DBus";
constexpr const char *kSenders[] = {kDaemonOwner, ":1.7", kBusDriver, nullptr};
char passkey_text[] = "123456";
AgentState state; // the callbacks' user data

// The agent's end, on which the callbacks send, and the far end, which reads
// what they sent. One thread drives both, so nothing may block on the other.
struct Wire {
    DBusServer *server;
    DBusWatch *watches[4]; // the server's listening sockets
    int watch_count;
    DBusConnection *agent_end;
    DBusConnection *far_end;
};
Wire wire;

// What one input made the callbacks send to the far end.
struct Sent {
    int replies;
    int answers; // method returns, as opposed to errors
};

[[noreturn]] void fault(const char *what, DBusError *error = nullptr) {
    bool detail = error != nullptr && dbus_error_is_set(error);
    fprintf(stderr, "agent_request_fuzz: %s%s%s\n", what, detail ? ": " : "",
            detail ? error->message : "");
    abort();
}

dbus_bool_t keep_watch(DBusWatch *watch, void *) {
    if (wire.watch_count == static_cast<int>(sizeof wire.watches / sizeof wire.watches[0]))
        return FALSE;
    wire.watches[wire.watch_count++] = watch;
    return TRUE;
}

void drop_watch(DBusWatch *watch, void *) {
    for (int i = 0; i < wire.watch_count; i++) {
        if (wire.watches[i] == watch) wire.watches[i] = wire.watches[--wire.watch_count];
    }
}

// The server drops a connection nobody references, so keep the far end.
void keep_far_end(DBusServer *, DBusConnection *connection, void *) {
    if (wire.far_end == nullptr) wire.far_end = dbus_connection_ref(connection);
}

// Lets the server accept any connection waiting on its sockets.
void accept_waiting() {
    for (int i = 0; i < wire.watch_count; i++) {
        DBusWatch *watch = wire.watches[i];
        struct pollfd ready = {dbus_watch_get_unix_fd(watch), POLLIN, 0};
        if (dbus_watch_get_enabled(watch) && poll(&ready, 1, 1) == 1)
            dbus_watch_handle(watch, DBUS_WATCH_READABLE);
    }
}

bool wire_ready() {
    return wire.far_end != nullptr && dbus_connection_get_is_authenticated(wire.agent_end) &&
           dbus_connection_get_is_authenticated(wire.far_end);
}

// Listens on a private socket, connects to it and steps both ends through
// the handshake in turn; then stops listening.
void open_wire() {
    DBusError error;
    dbus_error_init(&error);
    wire.server = dbus_server_listen("unix:tmpdir=/tmp", &error);
    if (wire.server == nullptr) fault("cannot listen", &error);
    dbus_server_set_new_connection_function(wire.server, keep_far_end, nullptr, nullptr);
    if (!dbus_server_set_watch_functions(wire.server, keep_watch, drop_watch, nullptr, nullptr,
                                         nullptr))
        fault("cannot watch the server");
    char *address = dbus_server_get_address(wire.server);
    wire.agent_end = dbus_connection_open_private(address, &error);
    dbus_free(address);
    if (wire.agent_end == nullptr) fault("cannot connect", &error);
    for (int round = 0; round < 2000 && !wire_ready(); round++) {
        accept_waiting();
        dbus_connection_read_write(wire.agent_end, 1);
        if (wire.far_end != nullptr) dbus_connection_read_write(wire.far_end, 1);
    }
    if (!wire_ready()) fault("handshake did not finish");
    dbus_server_disconnect(wire.server);
}

// The callbacks flush before they return, so what they sent is already in
// the socket; a round that yields nothing means it has all been read.
Sent drain_far_end() {
    Sent sent = {0, 0};
    for (bool more = true; more;) {
        more = false;
        dbus_connection_read_write(wire.far_end, 0);
        while (DBusMessage *message = dbus_connection_pop_message(wire.far_end)) {
            sent.replies++;
            sent.answers += dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
            dbus_message_unref(message);
            more = true;
        }
    }
    return sent;
}

bool has_sender(DBusMessage *message, const char *name) {
    const char *sender = dbus_message_get_sender(message);
    return sender != nullptr && strcmp(sender, name) == 0;
}

// What must hold whatever the message: only the daemon's calls get answers,
// a call is answered exactly when the handler says it handled it, and only
// the daemon's Release or the driver's signal may detach the agent or
// change who counts as the daemon.
void check_outcome(DBusMessage *message, DBusHandlerResult result, const Sent &sent) {
    bool daemon_call = dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL &&
                       has_sender(message, kDaemonOwner);
    bool driver_signal = dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_SIGNAL &&
                         has_sender(message, kBusDriver);
    if (!dbus_connection_get_is_connected(wire.agent_end)) fault("the far end hung up");
    if (sent.answers > 0 && !daemon_call) fault("answered a caller other than the daemon");
    if (sent.replies != (result == DBUS_HANDLER_RESULT_HANDLED ? 1 : 0))
        fault("replies sent do not match the handler's result");
    if (state.detached && !daemon_call && !driver_signal) fault("detached by a stranger");
    if (!is_daemon_owner(state.daemon_owner, kDaemonOwner) && !driver_signal)
        fault("daemon owner changed by a stranger");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    state.passkey = passkey_text;
    state.delay_seconds = 0;
    open_wire();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size - 1 > INT_MAX) return 0;
    DBusError error;
    dbus_error_init(&error);
    DBusMessage *message = dbus_message_demarshal(reinterpret_cast<const char *>(data + 1),
                                                  static_cast<int>(size - 1), &error);
    if (message == nullptr) {
        dbus_error_free(&error);
        return 0;
    }
    const char *sender = kSenders[data[0] & 3];
    if (sender != nullptr && !dbus_message_set_sender(message, sender)) fault("cannot set sender");
    state.reject_requests = (data[0] >> 2) & 1;
    state.detached = 0;
    follow_daemon_owner(&state.daemon_owner, kDaemonOwner);

    // libdbus's dispatch order: the connection's filters, then the object path.
    if (watch_daemon_exit(wire.agent_end, message, &state) != DBUS_HANDLER_RESULT_NOT_YET_HANDLED)
        fault("the filter consumed a message");
    DBusHandlerResult result = handle_agent_message(wire.agent_end, message, &state);
    check_outcome(message, result, drain_far_end());
    dbus_message_unref(message);
    return 0;
}
