// The request handler called in-process on a real bus connection, for what
// an end-to-end test cannot provoke: a reply whose value cannot be appended
// must not go out without it.

#include <dbus/dbus.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "agent_state.h"
#include "daemon_owner.h"
#include "handler.h"
#include "private_bus.h"

namespace {

// A connection of its own to the bus, registered; null on failure.
DBusConnection *join(const std::string &address) {
    DBusConnection *connection = dbus_connection_open_private(address.c_str(), nullptr);
    if (connection != nullptr && !dbus_bus_register(connection, nullptr)) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        return nullptr;
    }
    return connection;
}

// A PIN-code reply carries the passkey as a D-Bus string, which must be
// UTF-8; libdbus refuses to append anything else. (Start-up refuses such a
// passkey, so only an in-process call reaches this.)
TEST(HandlerTest, ReplyWhoseValueCannotBeAppendedIsNotSent) {
    setenv("DBUS_FATAL_WARNINGS", "0", 1); // a refused append is a warning here, not an abort
    PrivateBus bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    DBusConnection *agent_end = join(bus.address());
    DBusConnection *daemon_end = join(bus.address());
    ASSERT_NE(agent_end, nullptr);
    ASSERT_NE(daemon_end, nullptr);
    AgentState state = {};
    follow_daemon_owner(&state.daemon_owner, dbus_bus_get_unique_name(daemon_end));
    char bad_passkey[] = "\xff\xfe";
    state.passkey = bad_passkey;

    DBusMessage *request = dbus_message_new_method_call(
        dbus_bus_get_unique_name(agent_end), "/agent", "org.quillet.Agent", "RequestPinCode");
    const char *device = "/dev/a";
    dbus_message_append_args(request, DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_INVALID);
    // Through the bus, so that it expects the agent's reply and passes it on.
    ASSERT_TRUE(dbus_connection_send(daemon_end, request, nullptr));
    dbus_connection_flush(daemon_end);
    dbus_message_unref(request);
    DBusMessage *received = nullptr;
    for (int slice = 0; slice < 100 && received == nullptr; slice++) {
        dbus_connection_read_write(agent_end, 50);
        received = dbus_connection_pop_message(agent_end);
        if (received != nullptr && !dbus_message_has_member(received, "RequestPinCode")) {
            dbus_message_unref(received);
            received = nullptr;
        }
    }
    ASSERT_NE(received, nullptr) << "the request never reached the agent's connection";
    EXPECT_EQ(handle_agent_message(agent_end, received, &state), DBUS_HANDLER_RESULT_NEED_MEMORY);
    dbus_message_unref(received);

    // Nothing may arrive: a reply without its value would be worse than none.
    for (int slice = 0; slice < 10; slice++) {
        dbus_connection_read_write(daemon_end, 50);
        while (DBusMessage *arrived = dbus_connection_pop_message(daemon_end)) {
            EXPECT_NE(dbus_message_get_type(arrived), DBUS_MESSAGE_TYPE_METHOD_RETURN)
                << "a reply went out without the PIN code";
            dbus_message_unref(arrived);
        }
    }
    for (DBusConnection *connection : {agent_end, daemon_end}) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
}

} // namespace
