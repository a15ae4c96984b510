// A simulated Bluetooth daemon on sdbus-c++: owns "org.quillet", answers the
// manager and adapter calls an agent makes, and calls the agent's methods.

#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bounds.h"

constexpr char kSimAdapterPath[] = "/org/quillet/hci0";
constexpr char kSimDevicePath[] = "/org/quillet/hci0/dev_00_11_22_33_44_55";
// The device of a request sent ahead of an answer (set_timing()).
constexpr char kSimEarlyDevice[] = "/dev/early";

// A call the daemon received, its arguments as text in order.
struct SimCall {
    std::string member;
    std::string sender;
    std::vector<std::string> args;
};

// How the daemon answers one of its methods.
enum class SimAnswer {
    kReply,          // the normal reply
    kFail,           // an error reply
    kSilent,         // no reply at all
    kBadReply,       // a string for a path (only with text_lookup_replies)
    kReplyThenLeave, // the normal reply, then "org.quillet" given up at once
};

// What the daemon sends a caller ahead of its answer (set_timing()).
enum class SimAhead {
    kNothing,
    // A RequestPasskey for kSimEarlyDevice on the path the call names
    // (RegisterAgent's), or else on the agent's, whose answer it does not
    // wait for.
    kRequest,
    // A NameOwnerChanged for "org.quillet" from this connection, which an
    // agent watching the name receives and must not take for the bus's.
    kNameOwnerChanged,
};

// What came back from a call to the agent. Values are printed as text.
struct SimReply {
    bool ok = false;
    std::string error_name;
    std::string error_message;
    std::vector<std::string> values;
};

using SimArgs = std::function<void(sdbus::Message &)>;

class BluetoothSim {
public:
    // Joins the bus at address; asks for "org.quillet" when own_name is true
    // (queued behind a current owner; see wait_for_ownership), else is a
    // plain client.
    // With text_lookup_replies, the adapter lookups answer a string where a
    // path belongs (sd-bus holds a reply to its declared signature).
    explicit BluetoothSim(const std::string &address, bool own_name = true,
                          bool text_lookup_replies = false);
    ~BluetoothSim();

    std::string unique_name() const;
    // Why the bus refused "org.quillet" to this daemon ("NAME: text", as a
    // bus policy that does not let its user own it answers); "" when it got
    // the name or waits for it.
    const std::string &name_refused() const { return name_refused_; }
    void set_answer(const std::string &member, SimAnswer answer,
                    const std::string &error_name = "org.quillet.Error.Failed",
                    const std::string &error_message = "Operation failed");

    // Answers member delay_ms late, its own loop waiting meanwhile, and sends
    // the caller `ahead` first. With SimAnswer::kSilent the answer never
    // comes.
    void set_timing(const std::string &member, int delay_ms, SimAhead ahead);

    // Sends `agent` (a unique name) the request set_timing() sends ahead,
    // now, from any thread, without waiting for its answer.
    void send_early_request(const std::string &agent);

    std::vector<SimCall> calls();
    // Waits for the first call of member (count-th, from 1); false on timeout.
    bool wait_for_call(const std::string &member, int timeout_ms, SimCall *call = nullptr,
                       size_t count = 1);

    // Calls member of interface at path on destination, arguments from fill.
    SimReply call(const std::string &destination, const std::string &path,
                  const std::string &interface, const std::string &member, const SimArgs &fill,
                  int timeout_ms = harness::kChildWaitMs);
    // The agent that last registered or was named in CreatePairedDevice:
    // its unique bus name and its object path ("" before either call).
    std::string agent_name();
    std::string agent_path();
    // Calls member of "org.quillet.Agent" on that agent.
    SimReply call_agent(const std::string &member, const SimArgs &fill = nullptr,
                        int timeout_ms = harness::kChildWaitMs);
    // Round trip through the agent's dispatch loop without touching its
    // handler (libdbus answers Peer.Ping itself).
    bool ping_agent(int timeout_ms = harness::kChildWaitMs);

    // Emits a signal from this connection, broadcast, as a client could.
    void emit_signal(const std::string &path, const std::string &interface,
                     const std::string &member, const SimArgs &fill);

    // Waits until the bus names this connection as the owner of
    // "org.quillet" (the name may be queued behind a departing owner).
    bool wait_for_ownership(int timeout_ms = harness::kChildWaitMs);
    // The unique name that owns "org.quillet" now, or "".
    std::string name_owner();
    void release_name();
    // Closes the connection, as a daemon that crashed.
    void disconnect();

private:
    void serve(sdbus::MethodCall call, const std::string &signature);
    void answer(sdbus::MethodCall &call, const SimCall &record);
    void send_ahead(SimAhead ahead, const SimCall &record);
    sdbus::IProxy &proxy(const std::string &destination, const std::string &path);
    SimReply call_agent_on(const std::string &interface, const std::string &member,
                           const SimArgs &fill, int timeout_ms);

    std::unique_ptr<sdbus::IConnection> connection_;
    std::thread event_loop_;
    std::unique_ptr<sdbus::IObject> manager_;
    std::unique_ptr<sdbus::IObject> adapter_;
    std::map<std::string, std::unique_ptr<sdbus::IObject>> signal_objects_;
    std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies_;

    std::mutex mutex_; // guards the fields below, written by the event loop
    std::condition_variable changed_;
    std::vector<SimCall> calls_;
    struct Answer {
        SimAnswer kind;
        std::string error_name;
        std::string error_message;
        int delay_ms = 0;
        SimAhead ahead = SimAhead::kNothing;
    };
    std::map<std::string, Answer> answers_;
    std::string agent_name_;
    std::string agent_path_;
    std::string name_refused_;
};
