// The agent out of memory, end to end: one heap allocation made to fail by
// the preloaded allocator (fail_alloc.h), for each failure the agent
// reports as such, with what it says, how it ends and what the daemon saw.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "fail_alloc.h"
#include "host_env.h"

namespace {

// What the agent goes through once started.
enum class Flow {
    kStartUp, // ends on its own before its main loop
    kRuns,    // reaches its loop; answers RequestPasskey, then gets SIGTERM
};

struct MemoryCase {
    const char *name;
    std::vector<std::string> args;
    // The allocation that fails: the at-th made while fail_in (a dynamic
    // symbol) is on the stack, in a call the agent itself made.
    const char *fail_in;
    int at;
    Flow flow;
    const char *err;
    const char *status;
    std::vector<std::string> calls; // "$PATH" stands for the default agent path
    const char *out = "";
    // Where the failing call was made: the agent program when null, else
    // text that the caller's frame holds.
    const char *caller = nullptr;
    // How many in a row fail from `at` on, and the starts of the shortages
    // after it, each as long (memory back between them).
    long count = 1;
    std::vector<long> then_at = {};
    // RequestPasskey made this often once the agent runs, and what each
    // gets: the passkey, or an error of this name.
    int requests = 1;
    const char *error = nullptr;
    // The requests come from a caller that is not the daemon.
    bool from_stranger = false;
};

const char kPasskeyLine[] = "Passkey request for device /dev/a\n";

// Building a call or a reply allocates nothing here, as libdbus reuses its
// freed messages; memory runs out where the arguments are appended, which
// the agent reports as a call that can't be built.
const MemoryCase kCases[] = {
    // The first table libdbus makes is its table of shared connections,
    // which it would use even so, and crash: the agent's connection is its
    // own.
    {"libdbus's first table",
     {"1234"},
     "_dbus_hash_table_new",
     1,
     Flow::kStartUp,
     "Can't get on system bus",
     "exit 1",
     {},
     "",
     "/libdbus-1.so"},
    {"passkey copy",
     {"1234"},
     "__strdup",
     1,
     Flow::kStartUp,
     "Can't allocate memory for passkey\n",
     "exit 1",
     {}},
    {"device copy",
     {"1234", "dev"},
     "__strdup",
     2,
     Flow::kStartUp,
     "Can't allocate memory for device\n",
     "exit 1",
     {}},
    {"agent path copy",
     {"1234"},
     "__strdup",
     2,
     Flow::kStartUp,
     "Can't allocate memory for agent path\n",
     "exit 1",
     {}},
    {"adapter path copy",
     {"1234"},
     "__strdup",
     3,
     Flow::kStartUp,
     "Can't allocate memory for adapter path\n",
     "exit 1",
     {"DefaultAdapter()"}},
    {"FindAdapter's argument not appended",
     {"-a", "hci0", "1234"},
     "dbus_message_append_args",
     1,
     Flow::kStartUp,
     "Can't allocate new method call\n",
     "exit 1",
     {}},
    {"RegisterAgent's arguments not appended",
     {"1234"},
     "dbus_message_append_args",
     4, // after the three of the bus's AddMatch
     Flow::kStartUp,
     "Can't allocate new method call\n",
     "exit 1",
     {"DefaultAdapter()"}},
    {"CreatePairedDevice's arguments not appended",
     {"1234", "dev"},
     "dbus_message_append_args",
     4,
     Flow::kStartUp,
     "Can't allocate new method call\n",
     "exit 1",
     {"DefaultAdapter()"}},
    {"CreatePairedDevice not sent",
     {"1234", "dev"},
     "dbus_connection_send",
     2, // after AddMatch's
     Flow::kStartUp,
     "Not enough memory for message send\n",
     "exit 1",
     {"DefaultAdapter()"}},
    {"UnregisterAgent's argument not appended",
     {"1234"},
     "dbus_message_append_args",
     13, // after AddMatch's, RegisterAgent's and the reply's
     Flow::kRuns,
     "Can't allocate new method call\n",
     "exit 0",
     {"DefaultAdapter()", "RegisterAgent($PATH, DisplayYesNo)"},
     kPasskeyLine},
    // A reply that can't be made is said, and the request comes back once
    // memory is there again: the daemon still gets its answer, and the
    // request line is written once.
    {"reply's passkey not appended",
     {"1234"},
     "dbus_message_append_args",
     11, // after AddMatch's and RegisterAgent's
     Flow::kRuns,
     "Can't create reply message\n",
     "exit 0",
     {"DefaultAdapter()", "RegisterAgent($PATH, DisplayYesNo)", "UnregisterAgent($PATH)"},
     kPasskeyLine},
    {"reply's send not allocated",
     {"1234"},
     "dbus_connection_preallocate_send",
     1,
     Flow::kRuns,
     "Can't create reply message\n",
     "exit 0",
     {"DefaultAdapter()", "RegisterAgent($PATH, DisplayYesNo)", "UnregisterAgent($PATH)"},
     kPasskeyLine},
    // One shortage is said once, however often the request comes back in it.
    {"reply's send not allocated twice in a row",
     {"1234"},
     "dbus_connection_preallocate_send",
     1,
     Flow::kRuns,
     "Can't create reply message\n",
     "exit 0",
     {"DefaultAdapter()", "RegisterAgent($PATH, DisplayYesNo)", "UnregisterAgent($PATH)"},
     kPasskeyLine,
     nullptr,
     2},
    // Two shortages, memory back between them: each is said.
    {"two replies' sends not allocated, apart",
     {"1234"},
     "dbus_connection_preallocate_send",
     1,
     Flow::kRuns,
     "Can't create reply message\nCan't create reply message\n",
     "exit 0",
     {"DefaultAdapter()", "RegisterAgent($PATH, DisplayYesNo)", "UnregisterAgent($PATH)"},
     "Passkey request for device /dev/a\nPasskey request for device /dev/a\n",
     nullptr,
     1,
     {3},
     2},
    // A refusal is a reply too: under a shortage it is said and sent later,
    // never dropped.
    {"Reject's send not allocated",
     {"-r", "1234"},
     "dbus_connection_preallocate_send",
     1,
     Flow::kRuns,
     "Can't create reply message\n",
     "exit 0",
     {"DefaultAdapter()", "RegisterAgent($PATH, DisplayYesNo)", "UnregisterAgent($PATH)"},
     "",
     nullptr,
     1,
     {},
     1,
     "org.quillet.Error.Rejected"},
    {"AccessDenied's send not allocated",
     {"1234"},
     "dbus_connection_preallocate_send",
     1,
     Flow::kRuns,
     "Can't create reply message\n",
     "exit 0",
     {"DefaultAdapter()", "RegisterAgent($PATH, DisplayYesNo)", "UnregisterAgent($PATH)"},
     "",
     nullptr,
     1,
     {},
     1,
     "org.freedesktop.DBus.Error.AccessDenied",
     true},
};

// Whether the report says that allocation c.at failed inside c.fail_in,
// called from where c.caller says.
bool failed_where_expected(const harness::AllocReport &report, const MemoryCase &c) {
    if (report.failed != c.at) return false;
    const std::string frame = std::string("(") + c.fail_in + "+";
    std::string caller = agent_binary();
    caller = c.caller != nullptr ? c.caller : "/" + caller.substr(caller.rfind('/') + 1) + "(";
    const std::vector<std::string> &frames = report.failed_frames;
    for (size_t at = 0; at + 1 < frames.size(); ++at)
        if (frames[at].find(frame) != std::string::npos)
            return frames[at + 1].find(caller) != std::string::npos;
    return false;
}

class AgentMemoryTest : public AgentTest {
protected:
    // The agent's options with allocation c.at inside c.fail_in failing,
    // and the report going to report_.
    harness::ChildOptions failing_options(const MemoryCase &c) {
        harness::AllocFailure failure;
        failure.at = c.at;
        failure.count = c.count;
        failure.then_at = c.then_at;
        failure.in = c.fail_in;
        return harness::with_alloc_failure(agent_options(c.args, bus_->address()), failure,
                                           report_);
    }

    void SetUp() override {
        AgentTest::SetUp();
        char path[] = "/tmp/agent-memory-report-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        report_ = path;
    }

    void TearDown() override {
        AgentTest::TearDown();
        if (!report_.empty()) unlink(report_.c_str());
    }

    std::string report_;
};

TEST_F(AgentMemoryTest, EachFailureIsSaid) {
    ASSERT_NE(nullptr, harness::fail_alloc_path());
    for (const MemoryCase &c : kCases) {
        if (&c != kCases) {
            TearDown();
            SetUp();
        }
        harness::ChildOptions options = failing_options(c);
        if (c.flow == Flow::kStartUp) {
            agent_ = std::make_unique<AgentProcess>(options);
        } else {
            bool device_mode =
                std::any_of(c.calls.begin(), c.calls.end(), [](const std::string &call) {
                    return call.rfind("CreatePairedDevice(", 0) == 0;
                });
            ASSERT_TRUE(
                start_agent_with(options, device_mode ? "CreatePairedDevice" : "RegisterAgent"))
                << c.name << "\n"
                << harness::read_file(report_);
            std::unique_ptr<BluetoothSim> stranger;
            if (c.from_stranger) stranger = std::make_unique<BluetoothSim>(bus_->address(), false);
            for (int i = 0; i < c.requests; ++i) {
                SimReply reply = stranger ? stranger->call(sim_->agent_name(), sim_->agent_path(),
                                                           "org.quillet.Agent", "RequestPasskey",
                                                           path_arg("/dev/a"))
                                          : sim_->call_agent("RequestPasskey", path_arg("/dev/a"));
                if (c.error != nullptr) {
                    EXPECT_EQ(c.error, reply.error_name) << c.name;
                } else {
                    EXPECT_TRUE(reply.ok) << c.name << ": " << reply.error_name;
                    EXPECT_EQ(std::vector<std::string>{"1234"}, reply.values) << c.name;
                }
            }
            agent_->signal(SIGTERM);
        }
        if (!agent_->wait()) {
            ADD_FAILURE() << c.name << ": the agent did not end\n" << agent_->err();
            continue;
        }
        harness::AllocReport report;
        harness::read_alloc_report(report_, &report);
        EXPECT_TRUE(failed_where_expected(report, c))
            << c.name << ": not the allocation meant to fail\n"
            << harness::read_file(report_);
        EXPECT_EQ(c.status, agent_->status()) << c.name;
        EXPECT_EQ(c.out, agent_->out()) << c.name;
        EXPECT_EQ(c.err, agent_->err()) << c.name;
        EXPECT_EQ(expected_calls(c.calls), daemon_calls()) << c.name;
    }
}

// libdbus's parser, where the bytes read from the bus become messages.
constexpr char kParser[] = "_dbus_message_loader_queue_messages";

// A shortage that starts in the parser while RegisterAgent's reply is
// waited for, and lasts: the call's wait sleeps a slice at a time until
// memory is back or its bound is reached, and never spins. The daemon's
// request ahead of the reply holds a message, so the parser allocates for
// the reply.
TEST_F(AgentMemoryTest, CallWaitSleepsThroughALastingShortage) {
    // The reply comes this late: the shortage is armed meanwhile.
    constexpr int kReplyLateMs = 2000;
    constexpr int kWatchMs = 2000;
    ASSERT_NE(nullptr, harness::fail_alloc_path());
    sim_->set_timing("RegisterAgent", kReplyLateMs, SimAhead::kRequest);
    harness::AllocFailure failure;
    failure.at = 1;
    failure.count = harness::kLasting;
    failure.in = kParser;
    failure.armed_by = report_ + ".armed";
    agent_ = std::make_unique<AgentProcess>(
        harness::with_alloc_failure(agent_options({"1234"}, bus_->address()), failure, report_));
    ASSERT_TRUE(sim_->wait_for_call("RegisterAgent", harness::kChildWaitMs)) << agent_->err();
    const int armed = open(failure.armed_by.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(armed, 0);
    close(armed);
    harness::AllocReport report;
    for (int waited = 0; waited < harness::kChildWaitMs && report.failed == 0; waited += 50) {
        usleep(50 * 1000);
        harness::read_alloc_report(report_, &report);
    }
    unlink(failure.armed_by.c_str());
    ASSERT_EQ(1, report.failed) << "the reply was parsed before the shortage began";
    const long before = agent_->cpu_ms();
    usleep(kWatchMs * 1000);
    const long used = agent_->cpu_ms() - before;
    EXPECT_TRUE(agent_->running()) << agent_->err();
    // Asleep it uses a few ms; spinning, most of a core.
    EXPECT_LT(used * 20, kWatchMs) << used << " ms on the processor in " << kWatchMs << " ms";
    agent_->signal(SIGKILL);
}

// The daemon sends a request ahead of RegisterAgent's reply, and one
// allocation of the parser fails, at each of its allocations in turn,
// RegisterAgent's reply's among them: the reply is still taken at once, and
// the early request answered after it from the main loop, as without the
// shortage. The reply comes a little later, read on its own: parsing it
// short then leaves the request queued ahead of bytes held back.
TEST_F(AgentMemoryTest, ParserShortWithARequestAheadOfTheReply) {
    constexpr int kRuns = 32;
    constexpr int kReplyAfterMs = 200;
    ASSERT_NE(nullptr, harness::fail_alloc_path());
    const std::string early = std::string("Passkey request for device ") + kSimEarlyDevice + "\n";
    // Counts the parser's allocations (none fails), then fails each in turn.
    long allocations = 0;
    for (int run = -1; run < kRuns; ++run) {
        SCOPED_TRACE(run < 0 ? std::string("counting") : "run " + std::to_string(run));
        TearDown();
        SetUp();
        sim_->set_timing("RegisterAgent", kReplyAfterMs, SimAhead::kRequest);
        harness::AllocFailure failure;
        failure.at = run < 0 ? 0 : 1 + run % allocations;
        failure.in = kParser;
        harness::ChildOptions options =
            harness::with_alloc_failure(agent_options({"1234"}, bus_->address()), failure, report_);
        agent_ = std::make_unique<AgentProcess>(options);
        ASSERT_TRUE(agent_->wait_for_output(early, harness::kChildWaitMs)) << agent_->err();
        SimReply reply = sim_->call_agent("RequestPasskey", path_arg("/dev/a"));
        EXPECT_TRUE(reply.ok) << reply.error_name;
        agent_->signal(SIGTERM);
        ASSERT_TRUE(agent_->wait());
        EXPECT_EQ("exit 0", agent_->status());
        EXPECT_EQ(early + kPasskeyLine, agent_->out());
        EXPECT_EQ("", agent_->err());
        EXPECT_EQ(expected_calls({"DefaultAdapter()", "RegisterAgent($PATH, DisplayYesNo)",
                                  "UnregisterAgent($PATH)"}),
                  daemon_calls());
        harness::AllocReport report;
        ASSERT_TRUE(harness::read_alloc_report(report_, &report));
        if (run < 0) allocations = report.allocations;
        ASSERT_GT(allocations, 0);
        EXPECT_EQ(failure.at, report.failed) << "the allocation meant to fail did not";
        unlink(report_.c_str());
    }
}

// Shortage after shortage, memory back between them, each where a reply's
// send is allocated: every reply that waited for memory is released, so
// the agent ends with as many blocks allocated as after the same requests
// without a shortage. One reply kept for each shortage would leave at
// least a block more for each.
TEST_F(AgentMemoryTest, RepeatedShortagesLeakNothing) {
    constexpr int kRequests = 8;
    ASSERT_NE(nullptr, harness::fail_alloc_path());
    long live[2] = {-1, -1};
    for (int shortages : {0, kRequests}) {
        SCOPED_TRACE(std::to_string(shortages) + " shortages");
        TearDown();
        SetUp();
        harness::AllocFailure failure;
        failure.in = "dbus_connection_preallocate_send";
        // Each request's first try; its second gets memory.
        for (int i = 0; i < shortages; ++i)
            (i == 0 ? failure.at : failure.then_at.emplace_back()) = 1 + 2 * i;
        ASSERT_TRUE(start_agent_with(harness::with_alloc_failure(
            agent_options({"1234"}, bus_->address()), failure, report_)));
        for (int i = 0; i < kRequests; ++i) {
            SimReply reply = sim_->call_agent("RequestPasskey", path_arg("/dev/a"));
            EXPECT_TRUE(reply.ok) << reply.error_name;
        }
        agent_->signal(SIGTERM);
        ASSERT_TRUE(agent_->wait());
        EXPECT_EQ("exit 0", agent_->status());
        std::string need_memory;
        for (int i = 0; i < shortages; ++i)
            need_memory += "Can't create reply message\n";
        EXPECT_EQ(need_memory, agent_->err());
        harness::AllocReport report;
        ASSERT_TRUE(harness::read_alloc_report(report_, &report));
        ASSERT_GT(report.live, 0);
        live[shortages != 0] = report.live;
    }
    EXPECT_LT(live[1] - live[0], kRequests)
        << live[0] << " blocks left without a shortage, " << live[1] << " with " << kRequests;
}

} // namespace
