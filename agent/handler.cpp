// Answers the Bluetooth daemon's pairing requests on the agent's object and
// watches the daemon's bus name; both run inside the main loop's dispatch.

#include "handler.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "agent_state.h"
#include "daemon_owner.h"
#include "passkey.h"

namespace {

constexpr char kAgentInterface[] = "org.quillet.Agent";
constexpr char kBusDriver[] = "org.freedesktop.DBus";
constexpr char kRejectedError[] = "org.quillet.Error.Rejected";
constexpr char kAccessDeniedError[] = "org.freedesktop.DBus.Error.AccessDenied";

enum Request { kPinCode, kPasskey, kConfirmation, kAuthorize };

constexpr const char *kMemberNames[] = {"RequestPinCode", "RequestPasskey", "RequestConfirmation",
                                        "Authorize"};

// RequestConfirmation shares RequestPasskey's text; peers may match on it.
constexpr const char *kBadArgumentTexts[] = {
    "Invalid arguments for RequestPinCode method", "Invalid arguments for RequestPasskey method",
    "Invalid arguments for RequestPasskey method", "Invalid arguments for Authorize method"};

// Arguments borrowed from the request; valid while the callback runs.
struct RequestArgs {
    const char *device;
    dbus_uint32_t number;
    const char *second;
};

// Sends a reply whatever its kind, waits until it has left, releases it.
DBusHandlerResult send_reply(DBusConnection *connection, DBusMessage *reply) {
    if (reply == nullptr) {
        fputs("Can't create reply message\n", stderr);
        return DBUS_HANDLER_RESULT_NEED_MEMORY;
    }
    dbus_connection_send(connection, reply, nullptr);
    dbus_connection_flush(connection);
    dbus_message_unref(reply);
    return DBUS_HANDLER_RESULT_HANDLED;
}

bool read_request_args(DBusMessage *message, Request kind, RequestArgs *args) {
    switch (kind) {
    case kPinCode:
    case kPasskey:
        return dbus_message_get_args(message, nullptr, DBUS_TYPE_OBJECT_PATH, &args->device,
                                     DBUS_TYPE_INVALID);
    case kConfirmation:
        return dbus_message_get_args(message, nullptr, DBUS_TYPE_OBJECT_PATH, &args->device,
                                     DBUS_TYPE_UINT32, &args->number, DBUS_TYPE_INVALID);
    case kAuthorize:
        return dbus_message_get_args(message, nullptr, DBUS_TYPE_OBJECT_PATH, &args->device,
                                     DBUS_TYPE_STRING, &args->second, DBUS_TYPE_INVALID);
    }
    return false;
}

void print_request_line(Request kind, const RequestArgs &args) {
    switch (kind) {
    case kPinCode: printf("Pincode request for device %s\n", args.device); break;
    case kPasskey: printf("Passkey request for device %s\n", args.device); break;
    case kConfirmation:
        printf("Confirmation request of %u for device %s\n", args.number, args.device);
        break;
    case kAuthorize: printf("Authorizing request for %s\n", args.device); break;
    }
}

// A negative delay waits not at all: sleep() would read it as ~136 years.
void wait_before_answer() {
    if (agent_state.delay_seconds <= 0) return;
    printf("Waiting for %d seconds\n", agent_state.delay_seconds);
    sleep(static_cast<unsigned>(agent_state.delay_seconds));
}

// False when the value could not be appended; the reply must not go out
// without it.
bool fill_reply(DBusMessage *reply, Request kind) {
    if (kind == kPinCode)
        return dbus_message_append_args(reply, DBUS_TYPE_STRING, &agent_state.passkey,
                                        DBUS_TYPE_INVALID);
    if (kind == kPasskey) {
        dbus_uint32_t number = passkey_number(agent_state.passkey);
        return dbus_message_append_args(reply, DBUS_TYPE_UINT32, &number, DBUS_TYPE_INVALID);
    }
    return true;
}

DBusHandlerResult answer_pairing_request(DBusConnection *connection, DBusMessage *message,
                                         Request kind) {
    if ((kind == kPinCode || kind == kPasskey) && agent_state.passkey == nullptr)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    RequestArgs args{};
    if (!read_request_args(message, kind, &args)) {
        fputs(kBadArgumentTexts[kind], stderr);
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    if (agent_state.reject_requests)
        return send_reply(connection, dbus_message_new_error(message, kRejectedError, ""));

    DBusMessage *reply = dbus_message_new_method_return(message);
    if (reply == nullptr) return send_reply(connection, nullptr);
    print_request_line(kind, args);
    if (kind != kAuthorize) wait_before_answer();
    if (!fill_reply(reply, kind)) {
        dbus_message_unref(reply);
        return send_reply(connection, nullptr);
    }
    return send_reply(connection, reply);
}

DBusHandlerResult answer_cancel(DBusConnection *connection, DBusMessage *message) {
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_INVALID)) {
        fputs("Invalid arguments for passkey Confirm method", stderr);
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    puts("Request canceled");
    return send_reply(connection, dbus_message_new_method_return(message));
}

DBusHandlerResult answer_release(DBusConnection *connection, DBusMessage *message) {
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_INVALID)) {
        fputs("Invalid arguments for Release method", stderr);
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    if (!agent_state.interrupted) fputs("Agent has been released\n", stderr);
    agent_state.detached = 1;
    return send_reply(connection, dbus_message_new_method_return(message));
}

// Only the daemon may ask for the passkey: anyone else on the bus could
// otherwise read it, or confirm and release on the daemon's behalf.
bool from_stranger(DBusMessage *message) {
    return dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL &&
           !is_daemon_owner(dbus_message_get_sender(message));
}

} // namespace

DBusHandlerResult handle_agent_message(DBusConnection *connection, DBusMessage *message, void *) {
    if (from_stranger(message))
        return send_reply(connection, dbus_message_new_error(message, kAccessDeniedError,
                                                             "Only the Bluetooth daemon may "
                                                             "call the agent"));
    for (int kind = kPinCode; kind <= kAuthorize; kind++) {
        if (dbus_message_is_method_call(message, kAgentInterface, kMemberNames[kind]))
            return answer_pairing_request(connection, message, static_cast<Request>(kind));
    }
    if (dbus_message_is_method_call(message, kAgentInterface, "Cancel"))
        return answer_cancel(connection, message);
    if (dbus_message_is_method_call(message, kAgentInterface, "Release"))
        return answer_release(connection, message);
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

DBusHandlerResult watch_daemon_exit(DBusConnection *, DBusMessage *message, void *) {
    if (!dbus_message_is_signal(message, kBusDriver, "NameOwnerChanged"))
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const char *name, *old_owner, *new_owner;
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING,
                               &old_owner, DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID)) {
        fputs("Invalid arguments for NameOwnerChanged signal", stderr);
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    // Any client may emit a signal of this name; only the driver's counts.
    const char *sender = dbus_message_get_sender(message);
    if (sender == nullptr || strcmp(sender, kBusDriver) != 0 || strcmp(name, kDaemonName) != 0)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    follow_daemon_owner(new_owner);
    if (new_owner[0] == '\0') {
        fputs("Agent has been terminated\n", stderr);
        agent_state.detached = 1;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}
