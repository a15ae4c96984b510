// The agent on a bus with a stock system bus's policy and the Bluetooth
// daemon's policy file (sim/bluetooth/strict-bus.conf, quillet.conf): as
// root it registers and answers; as another user the bus refuses its
// adapter lookup, which it says; and the simulated daemon, refused its name,
// says so and ends. The bus tells root from other users: the test runs as
// root, and its programs as nobody for the refusals.

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_fixture.h"
#include "host_env.h"

namespace {

constexpr uid_t kNobody = 65534;

// Takes on nobody's user and group, in a child before it runs its program.
bool become_nobody() {
    return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
}

// Whether nobody may run the program at path (every folder above it open).
bool nobody_may_run(const std::string &path) {
    pid_t child = fork();
    if (child == 0) _exit(become_nobody() && access(path.c_str(), X_OK) == 0 ? 0 : 1);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

class AgentPolicyTest : public AgentTest {
protected:
    static void SetUpTestSuite() { bus_ = new PrivateBus(BusPolicy::kStrict); }

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the bus's policy tells root from others: needs root";
        AgentTest::SetUp();
    }
};

TEST_F(AgentPolicyTest, AsRootRegistersAndAnswers) {
    agent_ = std::make_unique<AgentProcess>(std::vector<std::string>{"1234"}, bus_->address());
    ASSERT_TRUE(sim_->wait_for_call("RegisterAgent", harness::kChildWaitMs)) << agent_->err();
    SimReply reply = sim_->call_agent("RequestPasskey", path_arg("/dev/a"));
    EXPECT_TRUE(reply.ok) << reply.error_name << ": " << reply.error_message;
    EXPECT_EQ(std::vector<std::string>{"1234"}, reply.values);
    agent_->signal(SIGTERM);
    ASSERT_TRUE(agent_->wait());
    EXPECT_EQ("exit 0", agent_->status());
    EXPECT_EQ("Passkey request for device /dev/a\n", agent_->out());
    EXPECT_EQ("", agent_->err());
    EXPECT_TRUE(sim_->wait_for_call("UnregisterAgent", harness::kChildWaitMs));
}

TEST_F(AgentPolicyTest, AsAnotherUserTheAdapterLookupIsRefused) {
    if (!nobody_may_run(agent_binary())) GTEST_SKIP() << "nobody may not run " << agent_binary();
    harness::ChildOptions options = agent_options({"1234"}, bus_->address());
    options.before_exec = become_nobody;
    agent_ = std::make_unique<AgentProcess>(options);
    ASSERT_TRUE(agent_->wait());
    EXPECT_EQ("exit 1", agent_->status());
    const std::string err = agent_->err();
    EXPECT_EQ(0u, err.find("Can't get default adapter\nRejected send message")) << err;
    EXPECT_NE(std::string::npos, err.find("member=\"DefaultAdapter\"")) << err;
    EXPECT_TRUE(sim_->calls().empty());
}

TEST_F(AgentPolicyTest, DaemonRefusedItsNameSaysSo) {
    const char *sim_binary = harness::env_or("BLUETOOTH_SIM_BIN", "");
    if (!nobody_may_run(sim_binary)) GTEST_SKIP() << "nobody may not run " << sim_binary;
    harness::ChildOptions options;
    options.argv = {sim_binary};
    options.emulated = false;
    options.set_env = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address()};
    options.before_exec = become_nobody;
    harness::ChildProcess daemon(options);
    ASSERT_TRUE(daemon.wait());
    EXPECT_EQ("exit 1", daemon.status());
    EXPECT_EQ(0u, daemon.err().find("bluetooth-sim: can't own org.quillet: "
                                    "org.freedesktop.DBus.Error.AccessDenied: "))
        << daemon.err();
}

} // namespace
