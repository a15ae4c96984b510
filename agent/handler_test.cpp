// The request handler called in-process on a real bus connection, for what
// an end-to-end test cannot provoke or see: a reply whose value cannot be
// appended, and the stop flag set at the moment a Release comes.

#include <dbus/dbus.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_state.h"
#include "bus_end.h"
#include "daemon_owner.h"
#include "handler.h"
#include "log_capture.h"

namespace {

// How long one read of a connection waits for what comes.
constexpr int kSliceMs = 50;

// A private bus with two ends on it: the agent's, whose messages the test
// hands to the handler itself, and the daemon's, its owner as the state says.
class HandlerTest : public BusEndsTest {
protected:
    void SetUp() override {
        BusEndsTest::SetUp();
        if (HasFatalFailure()) return;
        follow_daemon_owner(&state_.daemon_owner, dbus_bus_get_unique_name(daemon_end_));
    }

    // Sends member of the agent interface from the daemon's end, through
    // the bus so that it expects the agent's reply and passes it on, with
    // the device path as its argument when device is not null. Returns the
    // call as the agent's end received it (the caller unrefs), or null.
    DBusMessage *deliver(const char *member, const char *device) {
        DBusMessage *request = dbus_message_new_method_call(dbus_bus_get_unique_name(agent_end_),
                                                            "/agent", "org.quillet.Agent", member);
        if (device != nullptr)
            dbus_message_append_args(request, DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_INVALID);
        bool sent = dbus_connection_send(daemon_end_, request, nullptr);
        dbus_connection_flush(daemon_end_);
        dbus_message_unref(request);
        if (!sent) return nullptr;
        DBusMessage *received = nullptr;
        for (int slice = 0; slice < harness::kInProcessWaitMs / kSliceMs && received == nullptr;
             slice++) {
            dbus_connection_read_write(agent_end_, kSliceMs);
            received = dbus_connection_pop_message(agent_end_);
            if (received != nullptr && !dbus_message_has_member(received, member)) {
                dbus_message_unref(received);
                received = nullptr;
            }
        }
        return received;
    }

    // The types of the replies that reach the daemon's end within half a
    // second: a reply comes within milliseconds, so one not there by then
    // was not sent.
    std::vector<int> replies() {
        constexpr int kWindowMs = 500;
        std::vector<int> types;
        for (int slice = 0; slice < kWindowMs / kSliceMs; slice++) {
            dbus_connection_read_write(daemon_end_, kSliceMs);
            while (DBusMessage *arrived = dbus_connection_pop_message(daemon_end_)) {
                int type = dbus_message_get_type(arrived);
                if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR)
                    types.push_back(type);
                dbus_message_unref(arrived);
            }
        }
        return types;
    }

    AgentState state_ = {};
};

// A PIN-code reply carries the passkey as a D-Bus string, which must be
// UTF-8; libdbus refuses to append anything else. (Start-up refuses such a
// passkey, so only an in-process call reaches this.)
TEST_F(HandlerTest, ReplyWhoseValueCannotBeAppendedIsNotSent) {
    setenv("DBUS_FATAL_WARNINGS", "0", 1); // a refused append is a warning here, not an abort
    char bad_passkey[] = "\xff\xfe";
    state_.passkey = bad_passkey;

    DBusMessage *received = deliver("RequestPinCode", "/dev/a");
    ASSERT_NE(received, nullptr) << "the request never reached the agent's connection";
    EXPECT_EQ(handle_agent_message(agent_end_, received, &state_), DBUS_HANDLER_RESULT_NEED_MEMORY);
    dbus_message_unref(received);

    // Nothing may arrive: a reply without its value would be worse than none.
    for (int type : replies()) {
        EXPECT_NE(type, DBUS_MESSAGE_TYPE_METHOD_RETURN) << "a reply went out without the PIN code";
    }
}

// Release says the agent was released only when no stop signal came first:
// after one, the agent is ending on its own account. Either way it detaches
// and acknowledges.
TEST_F(HandlerTest, ReleaseAfterStopSignalIsNotSaid) {
    const struct {
        const char *name;
        sig_atomic_t interrupted;
        std::vector<std::string> err;
    } cases[] = {
        {"not interrupted", 0, {"Agent has been released"}},
        {"interrupted", 1, {}},
    };
    for (const auto &c : cases) {
        state_.detached = 0;
        agent_interrupted = c.interrupted;
        DBusMessage *received = deliver("Release", nullptr);
        ASSERT_NE(received, nullptr) << c.name << ": the request never reached the agent";
        harness::LogCapture err;
        DBusHandlerResult result = handle_agent_message(agent_end_, received, &state_);
        std::vector<std::string> written = err.take_lines();
        dbus_message_unref(received);
        EXPECT_EQ(DBUS_HANDLER_RESULT_HANDLED, result) << c.name;
        EXPECT_EQ(c.err, written) << c.name;
        EXPECT_EQ(1, state_.detached) << c.name;
        EXPECT_EQ(std::vector<int>{DBUS_MESSAGE_TYPE_METHOD_RETURN}, replies()) << c.name;
    }
    agent_interrupted = 0;
}

} // namespace
