// The agent's life, end to end: whole flows in both modes, every way
// start-up can fail against the daemon, and every way the main loop ends.

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "agent_fixture.h"

namespace {

// Runs the agent as a child process against a simulated daemon on a bus, then compares its exit
// status, its output and error text and the daemon's recorded calls with exact expectations.
// Answers are set on the simulator before the agent starts, as start-up already depends on them. A
// test then waits for a known call or output line, triggers the ending and calls wait() before it
// reads status or text. Tests that loop over cases call TearDown and SetUp themselves, so that no
// case sees the bus, daemon or call record of the one before.
class AgentLifecycleTest : public AgentTest {};

TEST_F(AgentLifecycleTest, WholeFlowAdapterMode) {
    ASSERT_TRUE(start_agent({"0042"}));
    // The output expected below is one string, so it depends on the order in which these requests
    // are made.
    for (const DaemonRequest &r : pairing_requests()) {
        SimReply reply = sim_->call_agent(r.member, r.args);
        EXPECT_TRUE(reply.ok) << r.member << ": " << reply.error_name;
        EXPECT_EQ(r.values, reply.values) << r.member;
    }
    agent_->signal(SIGTERM);
    ASSERT_TRUE(agent_->wait());
    EXPECT_EQ("exit 0", agent_->status());
    EXPECT_EQ("Pincode request for device /dev/a\n"
              "Passkey request for device /dev/a\n"
              "Confirmation request of 123456 for device /dev/a\n"
              "Authorizing request for /dev/a\n"
              "Request canceled\n",
              agent_->out());
    EXPECT_EQ("", agent_->err());
    std::string path = default_path();
    // The whole list is compared, so an extra, missing or reordered call fails too. Without -c the
    // agent registers as DisplayYesNo.
    EXPECT_EQ(
        (std::vector<std::string>{"DefaultAdapter()", "RegisterAgent(" + path + ", DisplayYesNo)",
                                  "UnregisterAgent(" + path + ")"}),
        daemon_calls());
}

TEST_F(AgentLifecycleTest, WholeFlowDeviceMode) {
    // A device after the passkey puts the agent in device mode: it sends CreatePairedDevice, with
    // the -c value as last argument, and never RegisterAgent. The second parameter names the call
    // that start-up is expected to reach.
    ASSERT_TRUE(start_agent({"-c", "KeyboardDisplay", "987654", "00:11:22:33:44:55"},
                            "CreatePairedDevice"));
    SimReply passkey = sim_->call_agent("RequestPasskey", path_arg(kSimDevicePath));
    EXPECT_TRUE(passkey.ok) << passkey.error_name;
    EXPECT_EQ(std::vector<std::string>{"987654"}, passkey.values);
    // Release ends the main loop without a signal. The agent leaves with exit 0 and, as the call
    // list below shows, makes no further call to the daemon.
    EXPECT_TRUE(sim_->call_agent("Release", nullptr).ok);
    ASSERT_TRUE(agent_->wait());
    EXPECT_EQ("exit 0", agent_->status());
    EXPECT_EQ(std::string("Passkey request for device ") + kSimDevicePath + "\n", agent_->out());
    EXPECT_EQ("Agent has been released\n", agent_->err());
    EXPECT_EQ(
        (std::vector<std::string>{"DefaultAdapter()", "CreatePairedDevice(00:11:22:33:44:55, " +
                                                          default_path() + ", KeyboardDisplay)"}),
        daemon_calls());
}

// One way for start-up to fail. A null prepare keeps the simulator's usual answers, and err is all
// of standard error: the agent's own line, then the text of the D-Bus error.
struct StartFailureCase {
    const char *name;
    std::vector<std::string> args;
    std::function<void(BluetoothSim &)> prepare;
    const char *drop_after; // the daemon goes away once this call came
    const char *err;
    // Has the simulator built anew to answer adapter lookups with a string where an object path is
    // due. This is a constructor argument, so prepare can't set it.
    bool text_lookup_replies = false;
};

// The cases follow start-up's order: finding the daemon, looking up the adapter, reading the path
// from the reply, registering. A case must let the steps before its own succeed, or an earlier
// message appears instead.
const StartFailureCase kStartFailures[] = {
    {"no daemon on the bus",
     {"1234"},
     [](BluetoothSim &s) { s.release_name(); },
     nullptr,
     "Can't get default adapter\nThe name org.quillet was not provided by any .service files\n"},
    {"default adapter refused",
     {"1234"},
     [](BluetoothSim &s) { s.set_answer("DefaultAdapter", SimAnswer::kFail); },
     nullptr,
     "Can't get default adapter\nOperation failed\n"},
    {"unknown adapter",
     {"--adapter", "hci9", "1234"},
     nullptr,
     nullptr,
     "Can't find adapter hci9\nNo such adapter\n"},
    {"adapter lookup never answered",
     {"-a", "hci0", "1234"},
     [](BluetoothSim &s) { s.set_answer("FindAdapter", SimAnswer::kSilent); },
     "FindAdapter",
     "Can't find adapter hci0\nMessage recipient disconnected from message bus without "
     "replying\n"},
    {"adapter reply without a path",
     {"1234"},
     nullptr,
     nullptr,
     "Can't get reply arguments\nArgument 0 is specified to be of type \"object_path\", but is "
     "actually of type \"string\"\n\n", // libdbus's text ends in a newline of its own
     true},
    {"registration refused",
     {"1234"},
     [](BluetoothSim &s) {
         // Gives the error a name and a text of its own. Only the text reaches standard error, so
         // the expected message holds "Agent already exists" but not the error name.
         s.set_answer("RegisterAgent", SimAnswer::kFail, "org.quillet.Error.AlreadyExists",
                      "Agent already exists");
     },
     nullptr,
     "Can't register agent\nAgent already exists\n"},
    {"registration never answered",
     {"1234"},
     [](BluetoothSim &s) { s.set_answer("RegisterAgent", SimAnswer::kSilent); },
     "RegisterAgent",
     "Can't register agent\nMessage recipient disconnected from message bus without replying\n"},
};

TEST_F(AgentLifecycleTest, StartUpFailures) {
    for (const StartFailureCase &c : kStartFailures) {
        // The address tells the first case from the rest: the test framework has already run SetUp
        // for it, and runs TearDown after the last.
        if (&c != kStartFailures) {
            TearDown();
            SetUp();
        }
        if (c.text_lookup_replies) {
            // The old simulator must go first. Assigning directly would construct the new one
            // while the old still held the daemon's name on the bus.
            sim_.reset();
            sim_ = std::make_unique<BluetoothSim>(bus_->address(), true, true);
            // An agent started before the name is owned would report a missing daemon, not the
            // malformed reply.
            ASSERT_TRUE(sim_->wait_for_ownership()) << c.name;
        }
        // A null entry becomes an empty std::function, which throws when called.
        if (c.prepare) c.prepare(*sim_);
        // Started directly, as an agent meant to fail may never make the call that start_agent
        // waits for.
        AgentProcess agent(c.args, bus_->address());
        if (c.drop_after != nullptr) {
            // The call must have arrived before the daemon goes. Were it gone earlier, the agent
            // would find no owner for the name and print a different error than the one for a lost
            // reply.
            ASSERT_TRUE(sim_->wait_for_call(c.drop_after, harness::kChildWaitMs)) << c.name;
            sim_->disconnect();
        }
        ASSERT_TRUE(agent.wait()) << c.name;
        EXPECT_EQ("exit 1", agent.status()) << c.name;
        EXPECT_EQ("", agent.out()) << c.name;
        EXPECT_EQ(c.err, agent.err()) << c.name;
    }
}

// One way for a running agent to end. prepare runs before the agent starts, end once it has made
// its start-up call; unregisters says whether UnregisterAgent must have reached the daemon. Exit
// status 0 is common to these endings.
struct EndingCase {
    const char *name;
    std::vector<std::string> args;
    std::function<void(BluetoothSim &)> prepare;
    std::function<void(AgentTest &, BluetoothSim &, AgentProcess &)> end;
    const char *err;
    bool unregisters;
};

// Only a signal in adapter mode leads to UnregisterAgent. Device mode registered nothing, and
// after Release or the loss of the name there is no registration left to undo. A refused
// unregistration still counts as a call made, and changes the error text but not the exit status.
const EndingCase kEndings[] = {
    {"SIGTERM in adapter mode",
     {"1234"},
     nullptr,
     [](AgentTest &, BluetoothSim &, AgentProcess &a) { a.signal(SIGTERM); },
     "",
     true},
    {"SIGINT in adapter mode",
     {"1234"},
     nullptr,
     [](AgentTest &, BluetoothSim &, AgentProcess &a) { a.signal(SIGINT); },
     "",
     true},
    {"SIGTERM in device mode",
     {"1234", "dev"},
     nullptr,
     [](AgentTest &, BluetoothSim &, AgentProcess &a) { a.signal(SIGTERM); },
     "",
     false},
    {"unregistration refused",
     {"1234"},
     [](BluetoothSim &s) { s.set_answer("UnregisterAgent", SimAnswer::kFail); },
     [](AgentTest &, BluetoothSim &, AgentProcess &a) { a.signal(SIGTERM); },
     "Can't unregister agent\nOperation failed\n",
     true},
    {"released by the daemon",
     {"1234"},
     nullptr,
     [](AgentTest &, BluetoothSim &s, AgentProcess &) { s.call_agent("Release"); },
     "Agent has been released\n",
     false},
    {"daemon gives up its name",
     {"1234"},
     nullptr,
     [](AgentTest &, BluetoothSim &s, AgentProcess &) { s.release_name(); },
     "Agent has been terminated\n",
     false},
    {"daemon gives up its name in device mode",
     {"1234", "dev"},
     nullptr,
     [](AgentTest &, BluetoothSim &s, AgentProcess &) { s.release_name(); },
     "Agent has been terminated\n",
     false},
};

TEST_F(AgentLifecycleTest, LoopEndings) {
    for (const EndingCase &c : kEndings) {
        if (&c != kEndings) {
            TearDown();
            SetUp();
        }
        if (c.prepare) c.prepare(*sim_);
        // Counts arguments: {"1234"} is a passkey alone, {"1234", "dev"} adds a device. This holds
        // only while the table's cases carry no options, as {"-d", "30", "1234"} would count as
        // device mode.
        bool device_mode = c.args.size() > 1;
        ASSERT_TRUE(start_agent(c.args, device_mode ? "CreatePairedDevice" : "RegisterAgent"))
            << c.name;
        c.end(*this, *sim_, *agent_);
        ASSERT_TRUE(agent_->wait()) << c.name;
        EXPECT_EQ("exit 0", agent_->status()) << c.name;
        EXPECT_EQ("", agent_->out()) << c.name;
        EXPECT_EQ(c.err, agent_->err()) << c.name;
        SimCall unused;
        // A wait of 0 looks only at calls already recorded, which is enough once the agent has
        // exited.
        EXPECT_EQ(c.unregisters, sim_->wait_for_call("UnregisterAgent", 0, &unused)) << c.name;
    }
}

// A daemon that gives up its name right after answering: its departure
// reaches the bus at once, and the agent must still see it in either mode
// rather than stay up registered with nobody. Repeated to hit the window.
TEST_F(AgentLifecycleTest, DaemonLeavingRightAfterAnswerIsSeen) {
    const struct {
        const char *name;
        std::vector<std::string> args;
        const char *announce;
    } modes[] = {
        {"adapter mode", {"1234"}, "RegisterAgent"},
        {"device mode", {"1234", "dev"}, "CreatePairedDevice"},
    };
    for (const auto &mode : modes) {
        // Both modes get 30 fresh starts, 60 in all, each with its own bus and daemon, since the
        // departure is over after one run.
        for (int attempt = 0; attempt < 30; attempt++) {
            TearDown();
            SetUp();
            // Must be set before the agent starts: the reply that the daemon leaves after is part
            // of start-up.
            sim_->set_answer(mode.announce, SimAnswer::kReplyThenLeave);
            agent_ = std::make_unique<AgentProcess>(mode.args, bus_->address());
            // An agent that missed the departure would stay in its loop, so the failure shows as a
            // wait that runs out.
            ASSERT_TRUE(agent_->wait())
                << mode.name << ", attempt " << attempt << ": the agent missed the daemon leaving";
            EXPECT_EQ("exit 0", agent_->status()) << mode.name;
            EXPECT_EQ("Agent has been terminated\n", agent_->err()) << mode.name;
            EXPECT_FALSE(sim_->wait_for_call("UnregisterAgent", 0)) << mode.name;
        }
    }
}

// A closed standard stream must not become the bus connection: request
// lines and diagnostics would then be written into the bus socket. What
// takes its place takes writes: a closed standard output costs the lines,
// and no error is said for them.
TEST_F(AgentLifecycleTest, ClosedStandardStreams) {
    using harness::Stream;
    const struct {
        const char *name;
        Stream out, err;
    } cases[] = {
        {"stdout closed", Stream::kClose, Stream::kCapture},
        {"stderr closed", Stream::kCapture, Stream::kClose},
        {"both closed", Stream::kClose, Stream::kClose},
    };
    const std::string lines = "Pincode request for device /dev/a\n"
                              "Passkey request for device /dev/a\n";
    for (const auto &c : cases) {
        if (&c != cases) {
            TearDown();
            SetUp();
        }
        ASSERT_TRUE(start_agent({"0042"}, "RegisterAgent", c.out, c.err)) << c.name;
        SimReply pin = sim_->call_agent("RequestPinCode", path_arg("/dev/a"));
        EXPECT_TRUE(pin.ok) << c.name << ": " << pin.error_name;
        EXPECT_EQ(std::vector<std::string>{"0042"}, pin.values) << c.name;
        SimReply passkey = sim_->call_agent("RequestPasskey", path_arg("/dev/a"));
        // The passkey is a number, so "0042" comes back as 42, while the pin code above is text
        // and keeps its zeros.
        EXPECT_EQ(std::vector<std::string>{"42"}, passkey.values) << c.name;
        // Release writes its line to stderr before answering.
        SimReply release = sim_->call_agent("Release");
        EXPECT_TRUE(release.ok) << c.name << ": " << release.error_name;
        ASSERT_TRUE(agent_->wait()) << c.name;
        EXPECT_EQ("exit 0", agent_->status()) << c.name;
        // Only a captured stream has text to compare. With both closed, the replies and the exit
        // status are the whole check.
        if (c.out == Stream::kCapture) {
            EXPECT_EQ(lines, agent_->out()) << c.name;
        }
        if (c.err == Stream::kCapture) {
            EXPECT_EQ("Agent has been released\n", agent_->err()) << c.name;
        }
    }
}

// The daemon vanishing while the agent waits for UnregisterAgent's reply.
TEST_F(AgentLifecycleTest, DaemonCrashesDuringUnregister) {
    sim_->set_answer("UnregisterAgent", SimAnswer::kSilent);
    ASSERT_TRUE(start_agent({"1234"}));
    agent_->signal(SIGTERM);
    // The daemon may go only once the call has arrived. Any earlier, the main loop could see it
    // leave and end as terminated, without a wait for the reply.
    ASSERT_TRUE(sim_->wait_for_call("UnregisterAgent", harness::kChildWaitMs));
    sim_->disconnect();
    ASSERT_TRUE(agent_->wait());
    EXPECT_EQ("exit 0", agent_->status());
    EXPECT_EQ("Can't unregister agent\n"
              "Message recipient disconnected from message bus without replying\n",
              agent_->err());
}

// Before the handlers are in place a stop signal has its default effect.
TEST_F(AgentLifecycleTest, SignalDuringStartUpKills) {
    sim_->set_answer("DefaultAdapter", SimAnswer::kSilent);
    AgentProcess agent({"1234"}, bus_->address());
    // The unanswered call holds the agent inside start-up, so the signal is sure to arrive there
    // and not before the program runs or after its loop begins.
    ASSERT_TRUE(sim_->wait_for_call("DefaultAdapter", harness::kChildWaitMs));
    agent.signal(SIGINT);
    ASSERT_TRUE(agent.wait());
    // The status reads "signal" rather than "exit" because the process was killed; SIGINT is
    // number 2.
    EXPECT_EQ("signal 2", agent.status());
    EXPECT_EQ("", agent.out());
    EXPECT_EQ("", agent.err());
}

// A stop signal cuts the delay short; the pending request is still answered.
TEST_F(AgentLifecycleTest, SignalDuringDelayAnswersThenEnds) {
    // With a window of 30 s or more, an agent that slept through the whole delay would still pass
    // the time check below.
    static_assert(harness::kRepeatWindowMs < 30 * 1000, "a bound within the delay it cuts short");
    ASSERT_TRUE(start_agent({"-d", "30", "1234"}));
    // call_agent blocks until the reply comes, so it needs a thread of its own while this one
    // sends the signal. If an assertion returns early, the future's destructor still waits for
    // that call.
    auto pending = std::async(std::launch::async, [this] {
        return sim_->call_agent("RequestPasskey", path_arg("/dev/a"));
    });
    // This line shows that the delay has begun; a signal sent before it would test the idle loop
    // instead.
    ASSERT_TRUE(agent_->wait_for_output("Waiting for 30 seconds\n", harness::kChildWaitMs));
    auto signalled = std::chrono::steady_clock::now();
    agent_->signal(SIGTERM);
    SimReply reply = pending.get();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled,
              std::chrono::milliseconds(harness::kRepeatWindowMs));
    EXPECT_TRUE(reply.ok) << reply.error_name;
    EXPECT_EQ(std::vector<std::string>{"1234"}, reply.values);
    ASSERT_TRUE(agent_->wait());
    EXPECT_EQ("exit 0", agent_->status());
    EXPECT_EQ("Passkey request for device /dev/a\nWaiting for 30 seconds\n", agent_->out());
    // The signal is not used up by cutting the delay short: the agent goes on to unregister.
    EXPECT_TRUE(sim_->wait_for_call("UnregisterAgent", 0));
}

// A stop signal that keeps coming, as from a held Ctrl-C or a supervisor
// that repeats itself, must end the agent while it still comes: each one
// cuts the wait short, none starts it again. Sent for up to
// harness::kRepeatWindowMs, a bound that only a loop deaf to them reaches.
TEST_F(AgentLifecycleTest, RepeatedStopSignalsEndTheLoop) {
    const struct {
        const char *name;
        std::vector<std::string> args;
        int signal, every_ms;
        bool unregisters;
    } cases[] = {
        {"adapter mode, SIGTERM every 250 ms", {"1234"}, SIGTERM, 250, true},
        {"adapter mode, SIGINT every 100 ms", {"1234"}, SIGINT, 100, true},
        {"device mode, SIGTERM every 100 ms", {"1234", "dev"}, SIGTERM, 100, false},
    };
    for (const auto &c : cases) {
        if (&c != cases) {
            TearDown();
            SetUp();
        }
        // unregisters also tells the mode, as only adapter mode unregisters, and so picks the
        // start-up call to wait for.
        ASSERT_TRUE(start_agent(c.args, c.unregisters ? "RegisterAgent" : "CreatePairedDevice"))
            << c.name;
        // Time is reckoned from the signals sent: at 250 ms apart, four of them stand for 1000 ms.
        // usleep may sleep longer, so the real span can exceed the bound a little.
        for (int sent = 0; agent_->running() && sent * c.every_ms < harness::kRepeatWindowMs;
             sent++) {
            agent_->signal(c.signal);
            usleep(c.every_ms * 1000);
        }
        ASSERT_FALSE(agent_->running())
            << c.name << ": still running after " << harness::kRepeatWindowMs << " ms of signals";
        // The agent has already ended, so a wait of 0 is enough to make its status and text
        // available.
        ASSERT_TRUE(agent_->wait(0)) << c.name;
        EXPECT_EQ("exit 0", agent_->status()) << c.name;
        EXPECT_EQ("", agent_->err()) << c.name;
        EXPECT_EQ(c.unregisters, sim_->wait_for_call("UnregisterAgent", 0)) << c.name;
    }
}

// libdbus ends the process when the bus goes; request lines printed
// before that must not be lost in a buffer. The daemon runs as its own
// program here, as nothing in this process may outlive the bus.
TEST_F(AgentLifecycleTest, LostBusKeepsPrintedLines) {
    // A bus of this test's own, so that crashing it leaves the fixture's bus, and the simulator
    // connected there, untouched.
    auto bus = std::make_unique<PrivateBus>();
    ASSERT_TRUE(bus->ok()) << bus->error();
    // Single-quoted for the shell: the build folder may hold blanks.
    auto quoted = [](std::string word) {
        // Closes the quoting, adds an escaped quote and opens it again: a'b becomes 'a'\''b'. The
        // step of 4 skips the text just put in; without it the search would find those new quotes
        // and never finish.
        for (size_t at = 0; (at = word.find('\'', at)) != std::string::npos; at += 4)
            word.replace(at, 1, "'\\''");
        return "'" + word + "'";
    };
    // exec puts the daemon in the shell's place, so pclose waits for the daemon itself.
    std::string command = "DBUS_SYSTEM_BUS_ADDRESS=" + quoted(bus->address()) + " exec " +
                          quoted(getenv("BLUETOOTH_SIM_BIN")) + " >/dev/null";
    // The "e" closes the pipe on exec. Otherwise the agent, started later, would inherit the
    // writing end and hold the daemon's input open.
    FILE *daemon = popen(command.c_str(), "we");
    ASSERT_NE(nullptr, daemon) << strerror(errno);
    fputs("wait RegisterAgent\nping\ncall RequestPinCode /dev/a\n", daemon);
    // Without the flush the commands would stay in this process's buffer and the daemon would wait
    // for them.
    fflush(daemon);
    {
        // The block ends the watcher's connection before the bus crashes; still open, it could
        // take this test process down along with the bus.
        BluetoothSim watcher(bus->address(), false);
        // How often the daemon's name is looked up while it starts.
        constexpr int kLookAgainMs = 2;
        for (int i = 0; i < harness::kChildWaitMs / kLookAgainMs && watcher.name_owner().empty();
             i++)
            usleep(kLookAgainMs * 1000);
    }
    agent_ = std::make_unique<AgentProcess>(std::vector<std::string>{"1234"}, bus->address());
    // The result is not checked here, as a missing line shows in the comparison of the output at
    // the end.
    agent_->wait_for_output("Pincode request for device /dev/a\n", harness::kChildWaitMs);
    bus->crash();
    ASSERT_TRUE(agent_->wait());
    pclose(daemon);
    // libdbus leaves through _exit(1), which flushes no stdio buffers, so the line below survives
    // only if it was written out when printed.
    EXPECT_EQ("exit 1", agent_->status()) << agent_->err();
    EXPECT_EQ("Pincode request for device /dev/a\n", agent_->out());
}

} // namespace
