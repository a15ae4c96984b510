// The simulated Bluetooth daemon: its manager object on "/", one adapter,
// a record of every call it receives, and calls out to an agent.

#include "bluetooth_sim.h"

#include <chrono>
#include <thread>

namespace {

// Incoming calls are recorded first and answered second: serve() reads the arguments, appends to
// calls_, notes the agent and wakes waiters, then answer() picks a reply from answers_. Handlers
// run on the event_loop_ thread while tests call in from their own, so mutex_ guards the records,
// the answers and the agent's name and path. Calls out go through call(), which turns bus errors
// into a SimReply. The scripted answers may be changed while the daemon runs.
constexpr char kDaemonName[] = "org.quillet";
constexpr char kBusDriver[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
constexpr char kManagerInterface[] = "org.quillet.Manager";
constexpr char kAdapterInterface[] = "org.quillet.Adapter";
constexpr char kAgentInterface[] = "org.quillet.Agent";

// in and out are D-Bus signatures: "sos" takes a string, a path and a string, and an empty one
// means no arguments or no result.
struct Method {
    const char *interface;
    const char *member;
    const char *in;
    const char *out;
};

constexpr Method kManagerMethods[] = {
    {kManagerInterface, "DefaultAdapter", "", "o"},
    {kManagerInterface, "FindAdapter", "s", "o"},
};
// Must have as many rows as kManagerMethods, because the constructor passes that table's size for
// whichever of the two it picks.
constexpr Method kTextLookupMethods[] = {
    {kManagerInterface, "DefaultAdapter", "", "s"},
    {kManagerInterface, "FindAdapter", "s", "s"},
};
// serve() finds the agent's path by position, args[0] of RegisterAgent and args[1] of
// CreatePairedDevice, so a changed signature here must be followed there.
constexpr Method kAdapterMethods[] = {
    {kAdapterInterface, "RegisterAgent", "os", ""},
    {kAdapterInterface, "UnregisterAgent", "o", ""},
    {kAdapterInterface, "CreatePairedDevice", "sos", "o"},
};

// The bus has already checked the body against the signature.
std::vector<std::string> read_args(sdbus::MethodCall &call, const std::string &signature) {
    std::vector<std::string> args;
    // One letter is taken as one argument, which holds while the tables use just s and o. A
    // container such as "as" would be read as two strings.
    for (char type : signature) {
        if (type == 'o') {
            sdbus::ObjectPath path;
            call >> path;
            args.push_back(path);
        } else {
            std::string text;
            call >> text;
            args.push_back(text);
        }
    }
    return args;
}

// Reads a reply body of strings, paths and uint32s as text.
std::vector<std::string> read_values(sdbus::MethodReply &reply) {
    std::vector<std::string> values;
    while (true) {
        std::string type, contents;
        reply.peekType(type, contents);
        // The end of the body is tested in two forms, because a type holding a single null
        // character has length 1 and would pass empty().
        if (type.empty() || type[0] == '\0') return values;
        if (type == "u") {
            uint32_t number;
            reply >> number;
            values.push_back(std::to_string(number));
        } else if (type == "s" || type == "o") {
            std::string text;
            reply >> text;
            values.push_back(text);
        } else {
            // A type not handled here is left unread, so the loop must stop: peekType would report
            // it again without end. A body of uint32 7 and a double gives "7" and "<d>".
            values.push_back("<" + type + ">");
            return values;
        }
    }
}

// Gives each row a handler that hands the call and the row's input signature to serve, so that
// read_args() knows what to extract. finishRegistration() comes last because it is what exports
// the methods.
void register_methods(sdbus::IObject &object, const Method *methods, size_t count,
                      const std::function<void(sdbus::MethodCall, const std::string &)> &serve) {
    for (size_t i = 0; i < count; i++) {
        std::string in = methods[i].in;
        // serve is captured by copy: the reference is bound to a temporary of the constructor's
        // call, and the handlers run long after that is gone.
        object.registerMethod(methods[i].interface, methods[i].member, in, methods[i].out,
                              [serve, in](sdbus::MethodCall call) { serve(std::move(call), in); });
    }
    object.finishRegistration();
}

} // namespace

// The objects are exported before the name is requested, so a peer that sees the name appear finds
// the methods in place. A plain client skips both but still runs the event loop. A failure to join
// the bus leaves as an sdbus::Error.
BluetoothSim::BluetoothSim(const std::string &address, bool own_name, bool text_lookup_replies) {
    connection_ = sdbus::createSessionBusConnectionWithAddress(address);
    if (own_name) {
        auto serve = [this](sdbus::MethodCall call, const std::string &in) {
            this->serve(std::move(call), in);
        };
        manager_ = sdbus::createObject(*connection_, "/");
        const Method *lookups = text_lookup_replies ? kTextLookupMethods : kManagerMethods;
        register_methods(*manager_, lookups, std::size(kManagerMethods), serve);
        // Both lookups start as kBadReply because their replies are now declared as strings, and
        // answer() would otherwise put an ObjectPath into them. set_answer() can still overwrite
        // these entries.
        if (text_lookup_replies) {
            answers_["DefaultAdapter"] = Answer{SimAnswer::kBadReply, "", ""};
            answers_["FindAdapter"] = Answer{SimAnswer::kBadReply, "", ""};
        }
        adapter_ = sdbus::createObject(*connection_, kSimAdapterPath);
        register_methods(*adapter_, kAdapterMethods, std::size(kAdapterMethods), serve);
        // Asked of the bus directly, with no flags, so a second daemon queues
        // behind the first and inherits the name in one NameOwnerChanged.
        SimReply asked = call(kBusDriver, kBusPath, kBusDriver, "RequestName",
                              [](sdbus::Message &m) { m << kDaemonName << uint32_t(0); });
        // Just an error counts as a refusal. The driver's reply 1 (owner) and reply 2 (queued)
        // both leave name_refused_ empty.
        if (!asked.ok) name_refused_ = asked.error_name + ": " + asked.error_message;
    }
    // Our own thread, so a bus that dies under the daemon ends the loop
    // instead of the process.
    event_loop_ = std::thread([this] {
        try {
            connection_->enterEventLoop();
        } catch (const sdbus::Error &) {
        }
    });
}

BluetoothSim::~BluetoothSim() {
    // The thread has to be joined before its member is destroyed, or std::thread ends the process.
    // After an explicit disconnect() this returns at once.
    disconnect();
}

std::string BluetoothSim::unique_name() const {
    return connection_ ? connection_->getUniqueName() : "";
}

void BluetoothSim::set_answer(const std::string &member, SimAnswer answer,
                              const std::string &error_name, const std::string &error_message) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A new entry starts with no delay and nothing sent ahead; an existing one keeps what
    // set_timing() stored, as the lines below touch just the kind and the error.
    Answer &how = answers_[member];
    how.kind = answer;
    how.error_name = error_name;
    how.error_message = error_message;
}

// Adds a normal reply for a member without an entry and otherwise keeps its kind and error text,
// so this and set_answer() can be called in either order.
void BluetoothSim::set_timing(const std::string &member, int delay_ms, SimAhead ahead) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = answers_.find(member);
    if (it == answers_.end())
        it = answers_.emplace(member, Answer{SimAnswer::kReply, "", ""}).first;
    it->second.delay_ms = delay_ms;
    it->second.ahead = ahead;
}

std::vector<SimCall> BluetoothSim::calls() {
    // The result is a copy made under the lock, since the event loop may append to calls_ while
    // the caller walks through it.
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

// Counts over the whole history, so a call that came before the wait is found at once. With calls
// A, B, A, asking for A with count 2 stops at the third record. A count of 0 matches nothing and
// runs into the timeout.
bool BluetoothSim::wait_for_call(const std::string &member, int timeout_ms, SimCall *call,
                                 size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto found = [&] {
        size_t seen = 0;
        for (const SimCall &c : calls_) {
            if (c.member == member && ++seen == count) {
                if (call != nullptr) *call = c;
                return true;
            }
        }
        return false;
    };
    // The predicate is tested under the lock before the first sleep and after each wakeup, so an
    // earlier notify is not lost and a spurious one does no harm.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), found);
}

void BluetoothSim::serve(sdbus::MethodCall call, const std::string &signature) {
    SimCall record{call.getMemberName(), call.getSender(), read_args(call, signature)};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(record);
        // Name and path change together under the lock, so a reader holding it can't pair one
        // agent's name with another's path. UnregisterAgent leaves both as they were.
        if (record.member == "RegisterAgent" || record.member == "CreatePairedDevice") {
            agent_name_ = record.sender;
            agent_path_ = record.member == "RegisterAgent" ? record.args[0] : record.args[1];
        }
    }
    // Waiters are woken before the answer goes out, so a test can see a call whose reply is
    // delayed or never comes.
    changed_.notify_all();
    answer(call, record);
}

void BluetoothSim::answer(sdbus::MethodCall &call, const SimCall &record) {
    Answer how{SimAnswer::kReply, "", ""};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = answers_.find(record.member);
        // Copied so that the lock is free during the sends and the sleep. send_ahead() may also
        // lock mutex_ through agent_path(), which would deadlock if it were still held here.
        if (it != answers_.end()) how = it->second;
    }
    // Comes before the silent check and the delay, so a kSilent member still sends its early
    // message, and a delay falls between that message and the answer.
    send_ahead(how.ahead, record);
    if (how.kind == SimAnswer::kSilent) return;
    if (how.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(how.delay_ms));
    if (how.kind == SimAnswer::kFail) {
        call.createErrorReply(sdbus::Error(how.error_name, how.error_message)).send();
        return;
    }
    auto reply = call.createReply();
    if (how.kind == SimAnswer::kBadReply) {
        reply << std::string("not an object path");
    } else if (record.member == "FindAdapter") {
        // The adapter goes by its short name or its object path; "hci1", for one, gets the error.
        if (record.args[0] != "hci0" && record.args[0] != kSimAdapterPath) {
            call.createErrorReply(
                    sdbus::Error("org.quillet.Error.NoSuchAdapter", "No such adapter"))
                .send();
            // Leaves before the end of the method, so a kReplyThenLeave daemon keeps its name when
            // the lookup fails.
            return;
        }
        reply << sdbus::ObjectPath(kSimAdapterPath);
    } else if (record.member == "DefaultAdapter") {
        reply << sdbus::ObjectPath(kSimAdapterPath);
    } else if (record.member == "CreatePairedDevice") {
        reply << sdbus::ObjectPath(kSimDevicePath);
    }
    // RegisterAgent and UnregisterAgent match no branch above and get an empty reply, as their
    // table declares.
    reply.send();
    // Queued behind the reply on this connection, so the bus announces the
    // departure right after the caller has its answer.
    if (how.kind == SimAnswer::kReplyThenLeave) connection_->releaseName(kDaemonName);
}

void BluetoothSim::send_early_request(const std::string &agent) {
    // The empty member makes send_ahead() use the stored agent path; the sender field serves as
    // the destination.
    send_ahead(SimAhead::kRequest, SimCall{"", agent, {}});
}

void BluetoothSim::send_ahead(SimAhead ahead, const SimCall &record) {
    // Objects of its own: this runs on the event loop, the maps of proxies
    // and signal objects are the test thread's.
    if (ahead == SimAhead::kNameOwnerChanged) {
        auto source = sdbus::createObject(*connection_, kBusPath);
        auto signal = source->createSignal(kBusDriver, "NameOwnerChanged");
        // The arguments are the name, its old owner and its new one. An empty new owner says that
        // the name has left the bus.
        signal << kDaemonName << unique_name() << std::string();
        source->emitSignal(signal);
        return;
    }
    if (ahead != SimAhead::kRequest) return;
    std::string path = record.member == "RegisterAgent" ? record.args[0] : agent_path();
    // D-Bus has no empty object path, so "/" stands in until an agent is known.
    if (path.empty()) path = "/";
    auto target = sdbus::createProxy(*connection_, record.sender, path);
    auto request = target->createMethodCall(kAgentInterface, "RequestPasskey");
    request << sdbus::ObjectPath(kSimEarlyDevice);
    // Waiting would block the event loop while the agent may itself be waiting for the answer to
    // its own call.
    request.dontExpectReply();
    target->callMethod(request);
}

// Creates a proxy on first use and keeps it until disconnect(), which is how long the reference
// stays valid. Neither a bus name nor a path can hold a space, so the joined key is unambiguous.
// The map has no lock.
sdbus::IProxy &BluetoothSim::proxy(const std::string &destination, const std::string &path) {
    auto &slot = proxies_[destination + " " + path];
    if (!slot) slot = sdbus::createProxy(*connection_, destination, path);
    return *slot;
}

SimReply BluetoothSim::call(const std::string &destination, const std::string &path,
                            const std::string &interface, const std::string &member,
                            const SimArgs &fill, int timeout_ms) {
    SimReply result;
    // This error name is made here and not by the bus, so a caller can tell a closed connection
    // from a peer's error.
    if (!connection_) {
        result.error_name = "sim.Error.Disconnected";
        return result;
    }
    try {
        sdbus::IProxy &target = proxy(destination, path);
        auto message = target.createMethodCall(interface, member);
        if (fill) fill(message);
        // sdbus-c++ takes microseconds, so 500 ms becomes 500000. The cast comes before the
        // product because 3000000 ms times 1000 would overflow an int.
        auto reply = target.callMethod(message, static_cast<uint64_t>(timeout_ms) * 1000);
        result.ok = true;
        result.values = read_values(reply);
    } catch (const sdbus::Error &e) {
        result.error_name = e.getName();
        result.error_message = e.getMessage();
    }
    return result;
}

std::string BluetoothSim::agent_name() {
    std::lock_guard<std::mutex> lock(mutex_);
    return agent_name_;
}

std::string BluetoothSim::agent_path() {
    std::lock_guard<std::mutex> lock(mutex_);
    return agent_path_;
}

// Takes name and path under one lock, then frees it before the blocking call: serve() needs mutex_
// to record what the agent sends meanwhile.
SimReply BluetoothSim::call_agent_on(const std::string &interface, const std::string &member,
                                     const SimArgs &fill, int timeout_ms) {
    std::string name, path;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        name = agent_name_;
        path = agent_path_;
    }
    if (name.empty()) {
        SimReply none;
        none.error_name = "sim.Error.NoAgent";
        return none;
    }
    return call(name, path, interface, member, fill, timeout_ms);
}

SimReply BluetoothSim::call_agent(const std::string &member, const SimArgs &fill, int timeout_ms) {
    return call_agent_on(kAgentInterface, member, fill, timeout_ms);
}

bool BluetoothSim::ping_agent(int timeout_ms) {
    // An error reply gives false just as a timeout does.
    return call_agent_on("org.freedesktop.DBus.Peer", "Ping", nullptr, timeout_ms).ok;
}

// Keeps one object per path and reuses it for later signals. Call it before disconnect(), as it
// uses the connection directly.
void BluetoothSim::emit_signal(const std::string &path, const std::string &interface,
                               const std::string &member, const SimArgs &fill) {
    auto &object = signal_objects_[path];
    if (!object) object = sdbus::createObject(*connection_, path);
    auto signal = object->createSignal(interface, member);
    if (fill) fill(signal);
    object->emitSignal(signal);
}

// Polls the bus against a steady clock, so a change of the system time does not matter. A timeout
// of 0 returns false without asking, and a slow bus call can run past the deadline, which is
// checked between calls.
bool BluetoothSim::wait_for_ownership(int timeout_ms) {
    const auto kLookAgain = std::chrono::milliseconds(2); // a bus call each time
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string me = unique_name();
    while (std::chrono::steady_clock::now() < deadline) {
        if (name_owner() == me) return true;
        std::this_thread::sleep_for(kLookAgain);
    }
    return false;
}

std::string BluetoothSim::name_owner() {
    SimReply owner = call(kBusDriver, kBusPath, kBusDriver, "GetNameOwner",
                          [](sdbus::Message &m) { m << kDaemonName; });
    // The bus answers with an error when nobody owns the name, and that becomes "" here.
    return owner.ok && owner.values.size() == 1 ? owner.values[0] : "";
}

// Gives up just the name, or the place in its queue. The connection stays open, so the daemon can
// still call the agent afterwards.
void BluetoothSim::release_name() {
    call(kBusDriver, kBusPath, kBusDriver, "ReleaseName",
         [](sdbus::Message &m) { m << kDaemonName; });
}

// The loop is stopped and joined first because its handlers use the objects and the connection;
// proxies and objects go before the connection they were made on. It can't be called from a
// handler, since the loop thread would then join itself.
void BluetoothSim::disconnect() {
    if (!connection_) return;
    connection_->leaveEventLoop();
    if (event_loop_.joinable()) event_loop_.join();
    proxies_.clear();
    signal_objects_.clear();
    adapter_.reset();
    manager_.reset();
    connection_.reset();
}
