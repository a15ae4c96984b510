// The pairing agent: reads its command line, registers its object with the
// Bluetooth daemon (or asks it to pair one device), answers until stopped.

#include <dbus/dbus.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "agent_state.h"
#include "bus_wait.h"
#include "daemon_owner.h"
#include "handler.h"
#include "options.h"

namespace {

constexpr char kManagerInterface[] = "org.quillet.Manager";
constexpr char kAdapterInterface[] = "org.quillet.Adapter";

const DBusObjectPathVTable agent_table = {nullptr, handle_agent_message, nullptr, nullptr, nullptr,
                                          nullptr};

// A closed standard descriptor would be handed to the bus connection, and
// request lines or diagnostics would then be written into the bus socket.
// Fills each gap with /dev/null. Standard input, which the agent never reads,
// may stay closed without harm. False, errno set, when standard output or
// standard error stays closed.
bool fill_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened == fd) continue;
        if (opened < 0) {
            if (fd == STDIN_FILENO) continue;
            return false;
        }
        // A standard input left closed took the lowest number.
        int placed = dup2(opened, fd);
        int error = errno;
        close(opened);
        errno = error;
        if (placed != fd) return false;
    }
    return true;
}

void on_stop_signal(int) {
    agent_interrupted = 1;
}

// The system-bus connection, the agent's alone: a shared one would go
// through libdbus's table of shared connections, and libdbus goes on to
// use that table after failing to allocate it, and crashes. The bus sees
// the same connection either way. Null when there is none.
DBusConnection *join_system_bus() {
    return dbus_bus_get_private(DBUS_BUS_SYSTEM, nullptr);
}

// Drops the agent's reference to its connection, closing it first as
// libdbus wants of a connection no one else shares.
void drop_connection(DBusConnection *connection) {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
}

// Writes the error record's text on a line of its own, if it holds one.
void report_error(DBusError *error) {
    if (!dbus_error_is_set(error)) return;
    fprintf(stderr, "%s\n", error->message);
    dbus_error_free(error);
}

// Ends a start-up that cannot go on: writes text (if not null) as it is,
// then the error record's text (error may be null), releases the connection
// (may be null) and exits with status 1. What main owns is left to the
// exit, still reachable from its frame.
[[noreturn]] void die(DBusConnection *connection, DBusError *error, const char *text) {
    if (text != nullptr) fputs(text, stderr);
    if (error != nullptr) report_error(error);
    if (connection != nullptr) drop_connection(connection);
    exit(1);
}

// A heap copy of text; exits with status 1, saying what could not be
// copied, when there is no memory for it. The caller frees the copy.
char *copy_or_die(const char *text, const char *what) {
    char *copy = strdup(text);
    if (copy == nullptr) {
        fprintf(stderr, "Can't allocate memory for %s\n", what);
        exit(1);
    }
    return copy;
}

// Hands back a call to the daemon whose arguments were all appended (as
// appended says); releases it and gives null otherwise, as a call without
// its arguments must not go out.
DBusMessage *complete_call(DBusMessage *message, dbus_bool_t appended) {
    if (appended) return message;
    dbus_message_unref(message);
    return nullptr;
}

DBusMessage *new_adapter_lookup(const char *adapter_name) {
    DBusMessage *message;
    if (adapter_name == nullptr)
        return dbus_message_new_method_call(kDaemonName, "/", kManagerInterface, "DefaultAdapter");
    message = dbus_message_new_method_call(kDaemonName, "/", kManagerInterface, "FindAdapter");
    if (message == nullptr) return nullptr;
    return complete_call(message, dbus_message_append_args(message, DBUS_TYPE_STRING, &adapter_name,
                                                           DBUS_TYPE_INVALID));
}

// Asks the daemon for the adapter's object path and records who answered as
// the daemon's owner; exits with status 1 on any failure. Returns a heap
// copy that the caller frees.
char *find_adapter(DBusConnection *connection, const char *adapter_name, DaemonOwner *owner) {
    DBusMessage *message = new_adapter_lookup(adapter_name);
    if (message == nullptr) die(connection, nullptr, "Can't allocate new method call\n");
    DBusError error;
    dbus_error_init(&error);
    DBusMessage *reply = call_and_wait(connection, message, &error);
    dbus_message_unref(message);
    if (reply == nullptr) {
        if (adapter_name == nullptr) die(connection, &error, "Can't get default adapter\n");
        fprintf(stderr, "Can't find adapter %s\n", adapter_name);
        die(connection, &error, nullptr);
    }
    const char *path;
    if (!dbus_message_get_args(reply, &error, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID)) {
        dbus_message_unref(reply);
        die(connection, &error, "Can't get reply arguments\n");
    }
    char *adapter_path = strdup(path);
    follow_daemon_owner(owner, dbus_message_get_sender(reply));
    dbus_message_unref(reply);
    dbus_connection_flush(connection);
    if (adapter_path == nullptr) {
        fputs("Can't allocate memory for adapter path\n", stderr);
        die(connection, nullptr, nullptr);
    }
    return adapter_path;
}

// Device mode: names the agent for one pairing and does not wait.
void request_pairing(DBusConnection *connection, const char *adapter_path, const char *device,
                     const char *agent_path, const char *capability) {
    DBusMessage *message = dbus_message_new_method_call(kDaemonName, adapter_path,
                                                        kAdapterInterface, "CreatePairedDevice");
    if (message != nullptr)
        message = complete_call(message, dbus_message_append_args(message, DBUS_TYPE_STRING,
                                                                  &device, DBUS_TYPE_OBJECT_PATH,
                                                                  &agent_path, DBUS_TYPE_STRING,
                                                                  &capability, DBUS_TYPE_INVALID));
    if (message == nullptr) die(connection, nullptr, "Can't allocate new method call\n");
    dbus_bool_t sent = dbus_connection_send(connection, message, nullptr);
    dbus_message_unref(message);
    if (!sent) die(connection, nullptr, "Not enough memory for message send\n");
}

// Adapter mode: registers the agent and waits for the daemon's answer.
void register_agent(DBusConnection *connection, const char *adapter_path, const char *agent_path,
                    const char *capability) {
    DBusMessage *message =
        dbus_message_new_method_call(kDaemonName, adapter_path, kAdapterInterface, "RegisterAgent");
    if (message != nullptr)
        message = complete_call(message, dbus_message_append_args(message, DBUS_TYPE_OBJECT_PATH,
                                                                  &agent_path, DBUS_TYPE_STRING,
                                                                  &capability, DBUS_TYPE_INVALID));
    if (message == nullptr) die(connection, nullptr, "Can't allocate new method call\n");
    DBusError error;
    dbus_error_init(&error);
    DBusMessage *reply = call_and_wait(connection, message, &error);
    dbus_message_unref(message);
    if (reply == nullptr) die(connection, &error, "Can't register agent\n");
    dbus_message_unref(reply);
}

// Tells the daemon the agent is going; failures are reported, not fatal.
void unregister_agent(DBusConnection *connection, const char *adapter_path,
                      const char *agent_path) {
    DBusMessage *message = dbus_message_new_method_call(kDaemonName, adapter_path,
                                                        kAdapterInterface, "UnregisterAgent");
    if (message != nullptr)
        message = complete_call(message, dbus_message_append_args(message, DBUS_TYPE_OBJECT_PATH,
                                                                  &agent_path, DBUS_TYPE_INVALID));
    if (message == nullptr) {
        fputs("Can't allocate new method call\n", stderr);
        return;
    }
    DBusError error;
    dbus_error_init(&error);
    DBusMessage *reply = call_and_wait(connection, message, &error);
    dbus_message_unref(message);
    if (reply == nullptr) {
        fputs("Can't unregister agent\n", stderr);
        report_error(&error);
        return;
    }
    dbus_message_unref(reply);
    dbus_connection_flush(connection);
    dbus_connection_unregister_object_path(connection, agent_path);
}

void watch_daemon(DBusConnection *connection, AgentState *state) {
    // Deliberately without a line end: scripts match the text as it is.
    if (!dbus_connection_add_filter(connection, watch_daemon_exit, state, nullptr))
        fputs("Can't add signal filter", stderr);
    char match[128];
    snprintf(match, sizeof match, "interface=%s,member=NameOwnerChanged,arg0=%s",
             "org.freedesktop.DBus", kDaemonName);
    dbus_bus_add_match(connection, match, nullptr);
}

// A stop signal sets the flag the main loop reads, and ends the loop's wait
// at once (wait_letting_stops_in()); a call's wait for its reply goes on.
void install_stop_handlers() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

} // namespace

int main(int argc, char **argv) {
    // A reader of the agent's output that goes away must cost it only the
    // lines it writes, reported as a failed write, never its answers.
    signal(SIGPIPE, SIG_IGN);
    if (!fill_standard_descriptors()) {
        // Only standard output can be the one named: when standard error is
        // the one left closed, nothing can be said.
        fprintf(stderr, "Can't open /dev/null for the closed standard output: %s\n",
                strerror(errno));
        return 1;
    }
    // Request lines must not wait in a buffer: libdbus ends the process with
    // _exit when the bus goes away, which would drop them.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    char default_path[128];
    snprintf(default_path, sizeof default_path, "/org/quillet/agent_%d", getpid());

    AgentOptions options = {nullptr, "DisplayYesNo", nullptr, nullptr, nullptr, 0, 0};
    int status = read_options(argc, argv, &options);
    if (status >= 0) return status;
    if (options.passkey == nullptr) return print_usage(1);
    if (check_texts(options) != 0) return 1;
    // From here on failures exit() with main's frame alive, so what it owns
    // is still reachable for leak checkers rather than lost. The state is
    // the bus callbacks' user data.
    AgentState state = {};
    state.delay_seconds = options.delay_seconds;
    state.reject_requests = options.reject_requests;
    state.passkey = copy_or_die(options.passkey, "passkey");
    char *device = options.device != nullptr ? copy_or_die(options.device, "device") : nullptr;
    char *agent_path = copy_or_die(
        options.agent_path != nullptr ? options.agent_path : default_path, "agent path");

    DBusConnection *connection = join_system_bus();
    // Deliberately without a line end: scripts match the text as it is.
    if (connection == nullptr) die(nullptr, nullptr, "Can't get on system bus");
    char *adapter_path = find_adapter(connection, options.adapter_name, &state.daemon_owner);
    if (!dbus_connection_register_object_path(connection, agent_path, &agent_table, &state))
        die(connection, nullptr, "Can't register object path for agent\n");
    // Watched before the daemon hears of the agent: a daemon that leaves
    // right after answering is then seen by the first dispatch.
    watch_daemon(connection, &state);
    if (device != nullptr)
        request_pairing(connection, adapter_path, device, agent_path, options.capability);
    else
        register_agent(connection, adapter_path, agent_path, options.capability);
    dbus_connection_flush(connection);
    install_stop_handlers();

    while (!agent_interrupted && !state.detached) {
        if (!run_slice(connection)) break;
    }

    if (!state.detached && device == nullptr)
        unregister_agent(connection, adapter_path, agent_path);
    free(adapter_path);
    free(agent_path);
    free(state.passkey);
    free(device);
    drop_connection(connection);
    return 0;
}
