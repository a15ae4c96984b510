// Test support: see bus_end.h.

#include "bus_end.h"

// Opens libdbus connections as private ones, so that two ends in one process are separate peers on
// the bus and closing one leaves the other open.
DBusConnection *join_bus(const std::string &address) {
    DBusConnection *connection = dbus_connection_open_private(address.c_str(), nullptr);
    if (connection != nullptr && !dbus_bus_register(connection, nullptr)) {
        leave_bus(connection);
        return nullptr;
    }
    return connection;
}

void leave_bus(DBusConnection *connection) {
    if (connection == nullptr) return;
    // libdbus wants a private connection closed by its owner before the last reference goes.
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
}

void BusEndsTest::SetUp() {
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    agent_end_ = join_bus(bus_.address());
    daemon_end_ = join_bus(bus_.address());
    ASSERT_NE(agent_end_, nullptr);
    ASSERT_NE(daemon_end_, nullptr);
}

void BusEndsTest::TearDown() {
    leave_bus(agent_end_);
    leave_bus(daemon_end_);
    agent_end_ = daemon_end_ = nullptr;
}
