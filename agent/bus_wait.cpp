// The agent's own waits on its bus connection; see bus_wait.h.

#include "bus_wait.h"

#include <signal.h>
#include <string.h>
#include <time.h>

#include "agent_state.h"

namespace {

// libdbus's default reply timeout, which the agent's calls keep.
constexpr long kReplyTimeoutMs = 25000;
// libdbus's text for a call whose reply did not come in time.
constexpr char kNoReplyText[] =
    "Did not receive a reply. Possible causes include: the remote application did not send a "
    "reply, the message bus security policy blocked the reply, the reply timeout expired, or the "
    "network connection was broken.";

// Waits up to timeout_ms for the connection's socket to be readable, or
// writable while something waits to be sent.
void wait_for_socket(DBusConnection *connection, int timeout_ms) {
    int fd;
    if (!dbus_connection_get_socket(connection, &fd)) return;
    pollfd socket = {fd, POLLIN, 0};
    if (dbus_connection_has_messages_to_send(connection)) socket.events |= POLLOUT;
    wait_letting_stops_in(&socket, 1, timeout_ms);
}

// The bus greets every new connection with NameAcquired, which nothing in
// the agent listens for. Taken off the head of the queue while a call waits:
// libdbus parses bytes it could not parse for want of memory only once its
// queue is empty, so a greeting left there could hold a reply back until the
// call's timeout.
void drop_greetings(DBusConnection *connection) {
    while (DBusMessage *head = dbus_connection_borrow_message(connection)) {
        const char *sender = dbus_message_get_sender(head);
        if (!dbus_message_is_signal(head, DBUS_INTERFACE_DBUS, "NameAcquired") ||
            sender == nullptr || strcmp(sender, DBUS_SERVICE_DBUS) != 0) {
            dbus_connection_return_message(connection, head);
            return;
        }
        dbus_connection_steal_borrowed_message(connection, head);
        dbus_message_unref(head);
    }
}

// The message at the head of the queue with a reference of its own, or null.
DBusMessage *head_of_queue(DBusConnection *connection) {
    DBusMessage *head = dbus_connection_borrow_message(connection);
    if (head == nullptr) return nullptr;
    dbus_message_ref(head);
    dbus_connection_return_message(connection, head);
    return head;
}

} // namespace

long now_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000;
}

void wait_letting_stops_in(pollfd *fds, nfds_t count, int timeout_ms) {
    sigset_t stops, previous;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    // Blocked from the flag's test until ppoll lets them in and waits in one
    // step, so that a signal between the two is not slept through.
    sigprocmask(SIG_BLOCK, &stops, &previous);
    if (!agent_interrupted) {
        sigset_t open = previous;
        sigdelset(&open, SIGTERM);
        sigdelset(&open, SIGINT);
        timespec timeout = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
        ppoll(fds, count, &timeout, &open);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

DBusMessage *call_and_wait(DBusConnection *connection, DBusMessage *call, DBusError *error) {
    DBusPendingCall *pending = nullptr;
    if (!dbus_connection_send_with_reply(connection, call, &pending, DBUS_TIMEOUT_USE_DEFAULT)) {
        dbus_set_error_const(error, DBUS_ERROR_NO_MEMORY, "Not enough memory");
        return nullptr;
    }
    if (pending == nullptr) {
        dbus_set_error_const(error, DBUS_ERROR_DISCONNECTED, "Connection is closed");
        return nullptr;
    }
    const long deadline = now_ms() + kReplyTimeoutMs;
    while (!dbus_pending_call_get_completed(pending)) {
        const long left = deadline - now_ms();
        if (left <= 0) {
            dbus_pending_call_cancel(pending);
            dbus_pending_call_unref(pending);
            dbus_set_error_const(error, DBUS_ERROR_NO_REPLY, kNoReplyText);
            return nullptr;
        }
        drop_greetings(connection);
        // Queues what was read; parses bytes held back for want of memory.
        DBusDispatchStatus status = dbus_connection_get_dispatch_status(connection);
        if (status == DBUS_DISPATCH_DATA_REMAINS || !dbus_connection_get_is_connected(connection)) {
            // The reply is queued, or on its way behind what is: libdbus
            // takes it from anywhere in the queue and dispatches nothing.
            // On a closed connection it completes the call with an error.
            dbus_pending_call_block(pending);
        } else if (status == DBUS_DISPATCH_NEED_MEMORY) {
            wait_letting_stops_in(nullptr, 0, static_cast<int>(left < kSliceMs ? left : kSliceMs));
        } else {
            wait_for_socket(connection, static_cast<int>(left < kSliceMs ? left : kSliceMs));
            dbus_connection_read_write(connection, 0);
        }
    }
    DBusMessage *reply = dbus_pending_call_steal_reply(pending);
    dbus_pending_call_unref(pending);
    if (dbus_set_error_from_message(error, reply)) {
        dbus_message_unref(reply);
        return nullptr;
    }
    return reply;
}

bool run_slice(DBusConnection *connection) {
    DBusDispatchStatus status = dbus_connection_get_dispatch_status(connection);
    if (status == DBUS_DISPATCH_DATA_REMAINS) {
        DBusMessage *head = head_of_queue(connection);
        status = dbus_connection_dispatch(connection);
        DBusMessage *after = head_of_queue(connection);
        // Put back: a handler, or libdbus itself, ran short of memory.
        if (head != nullptr && after == head) status = DBUS_DISPATCH_NEED_MEMORY;
        if (head != nullptr) dbus_message_unref(head);
        if (after != nullptr) dbus_message_unref(after);
    }
    if (status == DBUS_DISPATCH_NEED_MEMORY) {
        wait_letting_stops_in(nullptr, 0, kSliceMs);
        return true;
    }
    if (status == DBUS_DISPATCH_DATA_REMAINS) return true;
    // Nothing queued: libdbus has dispatched its Disconnected message by now
    // (ending the process, as a bus connection does by default), or there
    // is more to read.
    if (!dbus_connection_get_is_connected(connection)) return false;
    wait_for_socket(connection, kSliceMs);
    dbus_connection_read_write(connection, 0);
    return true;
}
