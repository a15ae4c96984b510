// The benchmark's yardstick: the least a libdbus program must do to stand
// where the agent stands (look up the adapter, register, answer passkeys),
// with nothing else linked in. Usage: agent_bare_responder OBJECT-PATH

#include <dbus/dbus.h>
#include <stdio.h>

namespace {

DBusHandlerResult answer(DBusConnection *connection, DBusMessage *message, void *) {
    if (!dbus_message_is_method_call(message, "org.quillet.Agent", "RequestPasskey"))
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    DBusMessage *reply = dbus_message_new_method_return(message);
    if (reply == nullptr) return DBUS_HANDLER_RESULT_NEED_MEMORY;
    dbus_uint32_t number = 1234;
    dbus_message_append_args(reply, DBUS_TYPE_UINT32, &number, DBUS_TYPE_INVALID);
    dbus_connection_send(connection, reply, nullptr);
    dbus_connection_flush(connection);
    dbus_message_unref(reply);
    return DBUS_HANDLER_RESULT_HANDLED;
}

DBusMessage *blocking_call(DBusConnection *connection, DBusMessage *message) {
    DBusMessage *reply =
        dbus_connection_send_with_reply_and_block(connection, message, -1, nullptr);
    dbus_message_unref(message);
    return reply;
}

// Looks up the default adapter, registers path with the daemon and answers
// RequestPasskey on it until the bus goes. Returns 1 on a failed call.
int run(const char *path) {
    DBusConnection *connection = dbus_bus_get(DBUS_BUS_SYSTEM, nullptr);
    if (connection == nullptr) return 1;
    DBusMessage *reply = blocking_call(
        connection,
        dbus_message_new_method_call("org.quillet", "/", "org.quillet.Manager", "DefaultAdapter"));
    const char *adapter;
    if (reply == nullptr ||
        !dbus_message_get_args(reply, nullptr, DBUS_TYPE_OBJECT_PATH, &adapter, DBUS_TYPE_INVALID))
        return 1;
    const DBusObjectPathVTable table = {nullptr, answer, nullptr, nullptr, nullptr, nullptr};
    dbus_connection_register_object_path(connection, path, &table, nullptr);
    DBusMessage *registration = dbus_message_new_method_call(
        "org.quillet", adapter, "org.quillet.Adapter", "RegisterAgent");
    const char *capability = "DisplayYesNo";
    dbus_message_append_args(registration, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_STRING,
                             &capability, DBUS_TYPE_INVALID);
    dbus_message_unref(reply);
    reply = blocking_call(connection, registration);
    if (reply == nullptr) return 1;
    dbus_message_unref(reply);
    while (dbus_connection_read_write_dispatch(connection, -1)) {
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    return argc == 2 ? run(argv[1]) : 2;
}
