// Test support: see bus_end.h.

#include "bus_end.h"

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
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
}
