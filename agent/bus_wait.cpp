// The agent's own waits on its bus connection; see bus_wait.h.

#include "bus_wait.h"

#include <signal.h>
#include <string.h>
#include <time.h>

#include "agent_state.h"

namespace {

// libdbus's text for a call whose reply did not come in time.
constexpr char kNoReplyText[] =
    "Did not receive a reply. Possible causes include: the remote application did not send a "
    "reply, the message bus security policy blocked the reply, the reply timeout expired, or the "
    "network connection was broken.";

// What to wait for on the connection's socket: readable, or writable while
// something waits to be sent. False when it has no socket.
bool socket_of(DBusConnection *connection, pollfd *socket) {
    int fd;
    if (!dbus_connection_get_socket(connection, &fd)) return false;
    *socket = {fd, POLLIN, 0};
    if (dbus_connection_has_messages_to_send(connection)) socket->events |= POLLOUT;
    return true;
}

// The timeout libdbus gives the call being waited for, and whether libdbus
// took it back: it does once the call's reply, or the error it makes when
// the connection is lost, is in the queue, wherever it stands there. The
// agent runs no timeouts of libdbus: its waits keep their own deadlines.
DBusTimeout *last_added_timeout = nullptr;
DBusTimeout *waited_timeout = nullptr;
bool reply_queued = false;

dbus_bool_t on_timeout_added(DBusTimeout *timeout, void *) {
    last_added_timeout = timeout;
    return TRUE;
}

void on_timeout_removed(DBusTimeout *timeout, void *) {
    if (timeout == waited_timeout) reply_queued = true;
}

// libdbus parses bytes it read but could not parse for want of memory
// again only once its queue is empty, or when more bytes come in. With a
// message queued ahead of it, a reply held back so would wait for the
// timeout: a question to the bus brings more bytes, and the reply is parsed
// with them. The bus's answer is left to the main loop, which drops it.
void ask_bus_for_bytes(DBusConnection *connection) {
    DBusMessage *question = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                         DBUS_INTERFACE_DBUS, "GetId");
    if (question == nullptr) return;
    dbus_connection_send(connection, question, nullptr);
    dbus_message_unref(question);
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
    sigset_t stops, inherited;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    // Blocked from the flag's test until ppoll restores the inherited mask
    // and waits in one step, so that a signal between the two is not slept
    // through. A stop signal the agent was started with blocked stays so.
    sigprocmask(SIG_BLOCK, &stops, &inherited);
    if (!agent_interrupted) {
        timespec timeout = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
        ppoll(fds, count, &timeout, &inherited);
    }
    sigprocmask(SIG_SETMASK, &inherited, nullptr);
}

DBusMessage *call_and_wait(DBusConnection *connection, DBusMessage *call, DBusError *error,
                           int timeout_ms) {
    dbus_connection_set_timeout_functions(connection, on_timeout_added, on_timeout_removed, nullptr,
                                          nullptr, nullptr);
    last_added_timeout = nullptr;
    reply_queued = false;
    DBusPendingCall *pending = nullptr;
    if (!dbus_connection_send_with_reply(connection, call, &pending, timeout_ms)) {
        dbus_set_error_const(error, DBUS_ERROR_NO_MEMORY, "Not enough memory");
        return nullptr;
    }
    if (pending == nullptr) {
        dbus_set_error_const(error, DBUS_ERROR_DISCONNECTED, "Connection is closed");
        return nullptr;
    }
    waited_timeout = last_added_timeout;
    // The bound counts from the send, whatever comes in meanwhile, and a
    // stop signal does not shorten it: the call was sent, and its answer
    // decides what the agent does next.
    const long deadline = now_ms() + timeout_ms;
    while (!dbus_pending_call_get_completed(pending)) {
        const long left = deadline - now_ms();
        if (left <= 0) {
            dbus_pending_call_cancel(pending);
            dbus_pending_call_unref(pending);
            waited_timeout = nullptr;
            dbus_set_error_const(error, DBUS_ERROR_NO_REPLY, kNoReplyText);
            return nullptr;
        }
        const int slice = static_cast<int>(left < kSliceMs ? left : kSliceMs);
        drop_greetings(connection);
        // Queues what was read; parses bytes held back for want of memory
        // when nothing else is queued.
        DBusDispatchStatus status = dbus_connection_get_dispatch_status(connection);
        if (reply_queued || !dbus_connection_get_is_connected(connection)) {
            // libdbus takes the reply from wherever it stands in the queue
            // and dispatches nothing else; on a lost connection it completes
            // the call with an error. Either way it does not wait.
            dbus_pending_call_block(pending);
        } else if (status == DBUS_DISPATCH_NEED_MEMORY) {
            poll(nullptr, 0, slice);
        } else {
            // With the signal mask the agent was started with: a signal
            // may end this wait early, never the call's.
            pollfd socket;
            const bool ready = socket_of(connection, &socket) && poll(&socket, 1, slice) > 0;
            if (!ready && status == DBUS_DISPATCH_DATA_REMAINS) ask_bus_for_bytes(connection);
            dbus_connection_read_write(connection, 0);
        }
    }
    waited_timeout = nullptr;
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
        // Back to the loop after every dispatch, which may have ended it.
        if (status != DBUS_DISPATCH_NEED_MEMORY) return true;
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
    pollfd socket;
    if (socket_of(connection, &socket)) wait_letting_stops_in(&socket, 1, kSliceMs);
    dbus_connection_read_write(connection, 0);
    return true;
}
