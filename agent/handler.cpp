// Answers the Bluetooth daemon's pairing requests on the agent's object and
// watches the daemon's bus name; both run inside the main loop's dispatch.

#include "handler.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "agent_state.h"
#include "bus_wait.h"
#include "daemon_owner.h"
#include "passkey.h"

namespace {

constexpr char kAgentInterface[] = "org.quillet.Agent";
constexpr char kBusDriver[] = "org.freedesktop.DBus";
constexpr char kRejectedError[] = "org.quillet.Error.Rejected";
constexpr char kAccessDeniedError[] = "org.freedesktop.DBus.Error.AccessDenied";

enum class Request { kPinCode, kPasskey, kConfirmation, kAuthorize };

// Each pairing request by its member, with the text written when its
// arguments are wrong. RequestConfirmation shares RequestPasskey's text;
// peers may match on it.
struct PairingRequest {
    Request kind;
    const char *member;
    const char *bad_arguments;
};
constexpr PairingRequest kPairingRequests[] = {
    {Request::kPinCode, "RequestPinCode", "Invalid arguments for RequestPinCode method"},
    {Request::kPasskey, "RequestPasskey", "Invalid arguments for RequestPasskey method"},
    {Request::kConfirmation, "RequestConfirmation", "Invalid arguments for RequestPasskey method"},
    {Request::kAuthorize, "Authorize", "Invalid arguments for Authorize method"},
};

// Arguments borrowed from the request; valid while the callback runs.
struct RequestArgs {
    const char *device;
    dbus_uint32_t number;
    const char *second;
};

// A reply with what sending it takes already allocated, so that once it
// is ready nothing can keep it from going out.
struct ReadyReply {
    DBusMessage *message;
    DBusPreallocatedSend *send;
};

// Takes reply (may be null) and readies it for connection. False, with
// reply released, when it or its send could not be allocated: the request
// is then offered again (need memory) rather than lost. "Can't create reply
// message" is said once for each shortage, not once for each try.
bool ready_reply(DBusConnection *connection, DBusMessage *reply, AgentState *state,
                 ReadyReply *ready) {
    DBusPreallocatedSend *send =
        reply != nullptr ? dbus_connection_preallocate_send(connection) : nullptr;
    if (send == nullptr) {
        if (reply != nullptr) dbus_message_unref(reply);
        if (!state->memory_short) fputs("Can't create reply message\n", stderr);
        state->memory_short = 1;
        return false;
    }
    state->memory_short = 0;
    *ready = {reply, send};
    return true;
}

// Sends a ready reply, waits until it has left, releases it.
DBusHandlerResult send_ready(DBusConnection *connection, const ReadyReply &ready) {
    dbus_connection_send_preallocated(connection, ready.send, ready.message, nullptr);
    dbus_connection_flush(connection);
    dbus_message_unref(ready.message);
    return DBUS_HANDLER_RESULT_HANDLED;
}

// Sends a reply whatever its kind (reply may be null: none could be made).
DBusHandlerResult send_reply(DBusConnection *connection, DBusMessage *reply, AgentState *state) {
    ReadyReply ready;
    if (!ready_reply(connection, reply, state, &ready)) return DBUS_HANDLER_RESULT_NEED_MEMORY;
    return send_ready(connection, ready);
}

// Writes the text for a message whose arguments are wrong; the message is
// then left to other handlers. Deliberately without a line end: scripts
// match the text as it is.
DBusHandlerResult refuse_arguments(const char *text) {
    fputs(text, stderr);
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// Cancel and Release carry no arguments.
bool has_no_arguments(DBusMessage *message) {
    return dbus_message_get_args(message, nullptr, DBUS_TYPE_INVALID);
}

// Called after each request line: a line that could not be written is lost,
// but its request is still answered. The first loss is reported, once, as
// the lines after it most likely fail the same way.
void check_line_written(AgentState *state) {
    if (!ferror(stdout)) return;
    int error = errno;
    clearerr(stdout);
    if (state->lines_lost) return;
    state->lines_lost = 1;
    fprintf(stderr, "Can't write request lines: %s\n", strerror(error));
}

bool read_request_args(DBusMessage *message, Request kind, RequestArgs *args) {
    switch (kind) {
    case Request::kPinCode:
    case Request::kPasskey:
        return dbus_message_get_args(message, nullptr, DBUS_TYPE_OBJECT_PATH, &args->device,
                                     DBUS_TYPE_INVALID);
    case Request::kConfirmation:
        return dbus_message_get_args(message, nullptr, DBUS_TYPE_OBJECT_PATH, &args->device,
                                     DBUS_TYPE_UINT32, &args->number, DBUS_TYPE_INVALID);
    case Request::kAuthorize:
        return dbus_message_get_args(message, nullptr, DBUS_TYPE_OBJECT_PATH, &args->device,
                                     DBUS_TYPE_STRING, &args->second, DBUS_TYPE_INVALID);
    }
    return false;
}

void print_request_line(AgentState *state, Request kind, const RequestArgs &args) {
    switch (kind) {
    case Request::kPinCode: printf("Pincode request for device %s\n", args.device); break;
    case Request::kPasskey: printf("Passkey request for device %s\n", args.device); break;
    case Request::kConfirmation:
        printf("Confirmation request of %u for device %s\n", args.number, args.device);
        break;
    case Request::kAuthorize: printf("Authorizing request for %s\n", args.device); break;
    }
    check_line_written(state);
}

// A negative delay waits not at all: the wait would read it as ~136 years.
// A stop signal ends the wait, even one that arrives just before it starts.
void wait_before_answer(AgentState *state) {
    const int32_t delay_seconds = state->delay_seconds;
    if (delay_seconds <= 0) return;
    printf("Waiting for %d seconds\n", delay_seconds);
    check_line_written(state);
    // An hour at a time, as a wait's milliseconds are an int.
    const long long end = now_ms() + delay_seconds * 1000LL;
    for (long long left; !agent_interrupted && (left = end - now_ms()) > 0;)
        wait_letting_stops_in(nullptr, 0, static_cast<int>(left < 3600000 ? left : 3600000));
}

// False when the value could not be appended; the reply must not go out
// without it.
bool fill_reply(DBusMessage *reply, Request kind, const char *passkey) {
    if (kind == Request::kPinCode)
        return dbus_message_append_args(reply, DBUS_TYPE_STRING, &passkey, DBUS_TYPE_INVALID);
    if (kind == Request::kPasskey) {
        dbus_uint32_t number = passkey_number(passkey);
        return dbus_message_append_args(reply, DBUS_TYPE_UINT32, &number, DBUS_TYPE_INVALID);
    }
    return true;
}

DBusHandlerResult answer_pairing_request(DBusConnection *connection, DBusMessage *message,
                                         const PairingRequest &request, AgentState *state) {
    const Request kind = request.kind;
    if ((kind == Request::kPinCode || kind == Request::kPasskey) && state->passkey == nullptr)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    RequestArgs args{};
    if (!read_request_args(message, kind, &args)) return refuse_arguments(request.bad_arguments);
    if (state->reject_requests)
        return send_reply(connection, dbus_message_new_error(message, kRejectedError, ""), state);

    // Made whole before the request line, so that a reply that can't be
    // made prints nothing and the request comes back as if unseen.
    DBusMessage *reply = dbus_message_new_method_return(message);
    if (reply != nullptr && !fill_reply(reply, kind, state->passkey)) {
        dbus_message_unref(reply);
        reply = nullptr;
    }
    ReadyReply ready;
    if (!ready_reply(connection, reply, state, &ready)) return DBUS_HANDLER_RESULT_NEED_MEMORY;
    print_request_line(state, kind, args);
    if (kind != Request::kAuthorize) wait_before_answer(state);
    return send_ready(connection, ready);
}

DBusHandlerResult answer_cancel(DBusConnection *connection, DBusMessage *message,
                                AgentState *state) {
    if (!has_no_arguments(message))
        return refuse_arguments("Invalid arguments for passkey Confirm method");
    // Readied before the line, as a pairing request's reply is.
    ReadyReply ready;
    if (!ready_reply(connection, dbus_message_new_method_return(message), state, &ready))
        return DBUS_HANDLER_RESULT_NEED_MEMORY;
    puts("Request canceled");
    check_line_written(state);
    return send_ready(connection, ready);
}

DBusHandlerResult answer_release(DBusConnection *connection, DBusMessage *message,
                                 AgentState *state) {
    if (!has_no_arguments(message)) return refuse_arguments("Invalid arguments for Release method");
    // The reply readied first: a Release that can't be answered yet is
    // offered again once memory is back, not taken half.
    ReadyReply ready;
    if (!ready_reply(connection, dbus_message_new_method_return(message), state, &ready))
        return DBUS_HANDLER_RESULT_NEED_MEMORY;
    if (!agent_interrupted) fputs("Agent has been released\n", stderr);
    state->detached = 1;
    return send_ready(connection, ready);
}

// Only the daemon may ask for the passkey: anyone else on the bus could
// otherwise read it, or confirm and release on the daemon's behalf.
bool from_stranger(DBusMessage *message, const DaemonOwner &owner) {
    return dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL &&
           !is_daemon_owner(owner, dbus_message_get_sender(message));
}

} // namespace

DBusHandlerResult handle_agent_message(DBusConnection *connection, DBusMessage *message,
                                       void *user_data) {
    AgentState *state = static_cast<AgentState *>(user_data);
    if (from_stranger(message, state->daemon_owner))
        return send_reply(connection,
                          dbus_message_new_error(message, kAccessDeniedError,
                                                 "Only the Bluetooth daemon may call the agent"),
                          state);
    for (const PairingRequest &request : kPairingRequests) {
        if (dbus_message_is_method_call(message, kAgentInterface, request.member))
            return answer_pairing_request(connection, message, request, state);
    }
    if (dbus_message_is_method_call(message, kAgentInterface, "Cancel"))
        return answer_cancel(connection, message, state);
    if (dbus_message_is_method_call(message, kAgentInterface, "Release"))
        return answer_release(connection, message, state);
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

DBusHandlerResult watch_daemon_exit(DBusConnection *, DBusMessage *message, void *user_data) {
    AgentState *state = static_cast<AgentState *>(user_data);
    if (!dbus_message_is_signal(message, kBusDriver, "NameOwnerChanged"))
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const char *name, *old_owner, *new_owner;
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING,
                               &old_owner, DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID))
        return refuse_arguments("Invalid arguments for NameOwnerChanged signal");
    // Any client may emit a signal of this name; only the driver's counts.
    const char *sender = dbus_message_get_sender(message);
    if (sender == nullptr || strcmp(sender, kBusDriver) != 0 || strcmp(name, kDaemonName) != 0)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    follow_daemon_owner(&state->daemon_owner, new_owner);
    if (new_owner[0] == '\0') {
        fputs("Agent has been terminated\n", stderr);
        state->detached = 1;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}
