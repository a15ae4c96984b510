// The agent's command line, end to end: what it prints and how it ends when
// start-up stops early, and what it tells the daemon when it goes on.

#include <signal.h>

#include <string>
#include <vector>

#include "agent_fixture.h"

namespace {

// Runs the agent as a child process with chosen words and compares its exit status, standard
// output, standard error and daemon calls with exact expectations. Two tables drive most of it:
// kEarlyEnds holds command lines that must end before the daemon hears anything, and kAnnounces
// holds those that get through, with the calls they must cause. The early rows start an
// AgentProcess directly and wait for it to end by itself; the others go through start_agent, which
// waits for a named daemon call, and are then ended with SIGTERM.
const char kUsage[] =
    "Bluetooth agent ver 4.93\n\nUsage:\n"
    "\tagent [--adapter adapter-path] [--path agent-path] <passkey> [<device>]\n\n";

struct EarlyEndCase {
    const char *name;
    std::vector<std::string> args;
    const char *out;
    const char *err; // null: getopt's own text, not ours to fix
    const char *status;
};

// Word order matters here, as the first word that settles the outcome wins: "-p relative -h" fails
// on the path, while "-h -x --path=bad" prints the usage with status 0. "--capabilities" is
// refused because the accepted spelling is "--capabilites", as kAnnounces shows. The bad UTF-8
// rows differ in kind: \xff never occurs in UTF-8, \xc3 needs a continuation byte but gets "(",
// and \xe2\x82 stops one byte short of three.
const EarlyEndCase kEarlyEnds[] = {
    {"no arguments", {}, kUsage, "", "exit 1"},
    {"options but no passkey", {"-r", "-d", "3"}, kUsage, "", "exit 1"},
    {"short help", {"-h"}, kUsage, "", "exit 0"},
    {"long help with passkey", {"--help", "1234"}, kUsage, "", "exit 0"},
    {"abbreviated help", {"--he"}, kUsage, "", "exit 0"},
    {"help stops reading", {"-h", "-x", "--path=bad"}, kUsage, "", "exit 0"},
    {"bad path before help", {"-p", "relative", "-h"}, "", "Invalid path\n", "exit 1"},
    {"unknown option before help", {"-x", "-h"}, "", nullptr, "exit 1"},
    {"empty path", {"-p", "", "1234"}, "", "Invalid path\n", "exit 1"},
    {"relative path", {"--path=agent", "1234"}, "", "Invalid path\n", "exit 1"},
    {"path with trailing slash", {"--path", "/a/", "1234"}, "", "Invalid path\n", "exit 1"},
    {"path with empty element", {"-p//a", "1234"}, "", "Invalid path\n", "exit 1"},
    {"path with a dash", {"-p", "/a-b", "1234"}, "", "Invalid path\n", "exit 1"},
    {"capabilities spelt right", {"--capabilities=DisplayOnly", "1234"}, "", nullptr, "exit 1"},
    {"missing path argument", {"-p"}, "", nullptr, "exit 1"},
    {"abbreviated delay without argument", {"--del"}, "", nullptr, "exit 1"},
    {"passkey not UTF-8", {"12\xff"}, "", "Invalid UTF-8 in passkey\n", "exit 1"},
    {"device not UTF-8", {"1234", "\xc3("}, "", "Invalid UTF-8 in device\n", "exit 1"},
    {"capability not UTF-8",
     {"-c", "\xe2\x82", "1234"},
     "",
     "Invalid UTF-8 in capability\n",
     "exit 1"},
    {"adapter not UTF-8",
     {"-a", "hci\xff", "1234"},
     "",
     "Invalid UTF-8 in adapter name\n",
     "exit 1"},
};

class AgentCommandLineTest : public AgentTest {};

TEST_F(AgentCommandLineTest, EndsAtStartUp) {
    for (const EarlyEndCase &c : kEarlyEnds) {
        AgentProcess agent(c.args, bus_->address());
        // A row still running has no status to compare, so this ends the whole test, whereas a
        // failed EXPECT below lets the remaining rows run.
        ASSERT_TRUE(agent.wait()) << c.name << ": still running";
        EXPECT_EQ(c.status, agent.status()) << c.name;
        EXPECT_EQ(c.out, agent.out()) << c.name;
        // Comparing a null char pointer with a std::string is undefined, so the null rows must
        // skip this check; their status and empty output are still checked.
        if (c.err != nullptr) {
            EXPECT_EQ(c.err, agent.err()) << c.name;
        }
        EXPECT_TRUE(sim_->calls().empty()) << c.name << ": the daemon was called";
    }
}

TEST_F(AgentCommandLineTest, NoSystemBus) {
    AgentProcess agent({"1234"}, "unix:path=/nonexistent/bus-socket");
    ASSERT_TRUE(agent.wait());
    EXPECT_EQ("exit 1", agent.status());
    EXPECT_EQ("", agent.out());
    // The comparison is exact, and this message ends without a newline, unlike "Invalid path\n"
    // and its like.
    EXPECT_EQ("Can't get on system bus", agent.err());
}

struct AnnounceCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> calls; // "$PATH" stands for the default agent path
};

// Each agent is stopped with SIGTERM once it runs; adapter mode unregisters.
const AnnounceCase kAnnounces[] = {
    {"defaults",
     {"1234"},
     {"DefaultAdapter()", "RegisterAgent($PATH, DisplayYesNo)", "UnregisterAgent($PATH)"}},
    {"abbreviated capability option",
     {"--cap=KeyboardOnly", "1234"},
     {"DefaultAdapter()", "RegisterAgent($PATH, KeyboardOnly)", "UnregisterAgent($PATH)"}},
    {"repeated options, last wins",
     {"-c", "A", "--capabilites", "B", "-p", "/x/y", "--path=/z", "1234"},
     {"DefaultAdapter()", "RegisterAgent(/z, B)", "UnregisterAgent(/z)"}},
    {"named adapter, attached path",
     {"-ahci0", "-p/attached", "1234"},
     {"FindAdapter(hci0)", "RegisterAgent(/attached, DisplayYesNo)", "UnregisterAgent(/attached)"}},
    {"root path, adapter by path",
     {"--adapter=/org/quillet/hci0", "--path", "/", "-d", "x", "1234"},
     {"FindAdapter(/org/quillet/hci0)", "RegisterAgent(/, DisplayYesNo)", "UnregisterAgent(/)"}},
    {"option after the passkey is the device",
     {"1234", "-r"},
     {"DefaultAdapter()", "CreatePairedDevice(-r, $PATH, DisplayYesNo)"}},
    {"third positional ignored",
     {"-c", "NoInputNoOutput", "1234", "dev_1", "extra", "more"},
     {"DefaultAdapter()", "CreatePairedDevice(dev_1, $PATH, NoInputNoOutput)"}},
};

TEST_F(AgentCommandLineTest, TellsTheDaemon) {
    for (const AnnounceCase &c : kAnnounces) {
        // The first row uses the fixture gtest has already set up; each later row tears it down
        // and builds a new one, so that calls from earlier rows don't count in its list. The last
        // row's is left to gtest.
        if (&c != kAnnounces) {
            TearDown();
            SetUp();
        }
        // Every row needs at least two calls: the first is the adapter lookup, the second the
        // announcement. "RegisterAgent(/z, B)" is cut at the parenthesis to "RegisterAgent", the
        // name to wait for.
        std::string announce = c.calls[1].substr(0, c.calls[1].find('('));
        ASSERT_TRUE(start_agent(c.args, announce)) << c.name;
        agent_->signal(SIGTERM);
        ASSERT_TRUE(agent_->wait()) << c.name;
        EXPECT_EQ("exit 0", agent_->status()) << c.name;
        EXPECT_EQ("", agent_->out()) << c.name;
        EXPECT_EQ("", agent_->err()) << c.name;
        // The whole list is compared, so the device rows also prove that no UnregisterAgent was
        // sent.
        EXPECT_EQ(expected_calls(c.calls), daemon_calls()) << c.name;
    }
}

// A device argument puts the agent in device mode even when it looks like
// the reject option, so requests are still granted.
TEST_F(AgentCommandLineTest, RejectAfterPasskeyDoesNotReject) {
    ASSERT_TRUE(start_agent({"1234", "-r"}, "CreatePairedDevice"));
    SimReply reply = sim_->call_agent("RequestConfirmation", path_and_number("/dev/a", 7));
    EXPECT_TRUE(reply.ok) << reply.error_name;
    agent_->signal(SIGTERM);
    ASSERT_TRUE(agent_->wait());
    // The 7 passed to RequestConfirmation comes back in this line, printed without padding.
    EXPECT_EQ("Confirmation request of 7 for device /dev/a\n", agent_->out());
}

} // namespace
