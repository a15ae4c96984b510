// The agent under bad input and long use: malformed calls of every shape
// leave it running and answering, and thousands of requests leave its
// memory flat (the sanitizer build adds LeakSanitizer at its exit).

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent_fixture.h"

namespace {

constexpr char kAgent[] = "org.quillet.Agent";
constexpr char kUnknownMethod[] = "org.freedesktop.DBus.Error.UnknownMethod";

// Argument lists of every shape. libdbus reads the leading arguments a
// request names and ignores any that follow, so a few lists fit some
// requests: those are named in answered_by and get an ordinary answer.
struct ArgList {
    const char *name;
    SimArgs fill;
    const char *answered_by;
};

const std::string kHuge(4 * 1024 * 1024, 'x');

const ArgList kArgLists[] = {
    {"none", nullptr, ""},
    {"string", [](sdbus::Message &m) { m << std::string("/dev/a"); }, ""},
    {"int32", [](sdbus::Message &m) { m << int32_t(-1); }, ""},
    {"path, path",
     [](sdbus::Message &m) { m << sdbus::ObjectPath("/a") << sdbus::ObjectPath("/b"); },
     "RequestPinCode RequestPasskey"},
    {"path, u, s", [](sdbus::Message &m) { m << sdbus::ObjectPath("/a") << uint32_t(1) << "x"; },
     "RequestPinCode RequestPasskey RequestConfirmation"},
    {"path, s, s",
     [](sdbus::Message &m) {
         m << sdbus::ObjectPath("/a") << "x"
           << "y";
     },
     "RequestPinCode RequestPasskey Authorize"},
    {"u, path", [](sdbus::Message &m) { m << uint32_t(1) << sdbus::ObjectPath("/a"); }, ""},
    {"variant", [](sdbus::Message &m) { m << sdbus::Variant(std::string("/dev/a")); }, ""},
    {"byte array", [](sdbus::Message &m) { m << std::vector<uint8_t>(100000, 0xff); }, ""},
    {"huge string", [](sdbus::Message &m) { m << kHuge; }, ""},
    {"signature", [](sdbus::Message &m) { m << sdbus::Signature("a{sv}"); }, ""},
    {"path, huge string", [](sdbus::Message &m) { m << sdbus::ObjectPath("/a") << kHuge; },
     "RequestPinCode RequestPasskey Authorize"},
};

struct Member {
    const char *name;
    const char *complaint;
    const char *line; // the request line for device /a, number 1
};

const Member kMembers[] = {
    {"RequestPinCode", "Invalid arguments for RequestPinCode method",
     "Pincode request for device /a\n"},
    {"RequestPasskey", "Invalid arguments for RequestPasskey method",
     "Passkey request for device /a\n"},
    {"RequestConfirmation", "Invalid arguments for RequestPasskey method",
     "Confirmation request of 1 for device /a\n"},
    {"Authorize", "Invalid arguments for Authorize method", "Authorizing request for /a\n"},
};

bool answers(const ArgList &args, const Member &member) {
    std::string list = std::string(" ") + args.answered_by + " ";
    return list.find(std::string(" ") + member.name + " ") != std::string::npos;
}

class AgentRobustnessTest : public AgentTest {};

TEST_F(AgentRobustnessTest, MalformedCallsLeaveItRunning) {
    ASSERT_TRUE(start_agent({"0123"}));
    std::string complaints, lines;
    for (const Member &member : kMembers) {
        for (const ArgList &args : kArgLists) {
            SimReply reply = sim_->call_agent(member.name, args.fill);
            if (answers(args, member)) {
                EXPECT_TRUE(reply.ok) << member.name << " with " << args.name;
                lines += member.line;
            } else {
                EXPECT_EQ(kUnknownMethod, reply.error_name) << member.name << " with " << args.name;
                complaints += member.complaint;
            }
        }
    }
    // Cancel takes any arguments; unknown members are libdbus's to refuse.
    for (const ArgList &args : kArgLists) {
        EXPECT_TRUE(sim_->call_agent("Cancel", args.fill).ok) << "Cancel with " << args.name;
        lines += "Request canceled\n";
        SimReply unknown = sim_->call_agent("Pair", args.fill);
        EXPECT_EQ(kUnknownMethod, unknown.error_name) << "Pair with " << args.name;
    }
    SimReply other = sim_->call(sim_->agent_name(), sim_->agent_path(), "org.quillet.Agent.Extra",
                                "RequestPinCode", path_arg("/dev/a"));
    EXPECT_EQ(kUnknownMethod, other.error_name);
    SimReply child = sim_->call(sim_->agent_name(), sim_->agent_path() + "/child", kAgent,
                                "RequestPinCode", path_arg("/dev/a"));
    EXPECT_FALSE(child.ok);

    EXPECT_TRUE(sim_->call_agent("Release", kArgLists[9].fill).ok);
    ASSERT_TRUE(agent_->wait());
    EXPECT_EQ("exit 0", agent_->status());
    EXPECT_TRUE(lines == agent_->out()) << "standard output differs";
    EXPECT_EQ(complaints + "Agent has been released\n", agent_->err());
}

// Memory after 10,000 requests is what it was after the first 1,000; under
// the sanitizers (the agent is built with this test's flags), LeakSanitizer
// at the agent's exit is the judge instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasure = false;
#else
constexpr bool kMeasure = true;
#endif

// An idle agent sleeps in its waits: a slice that waits far less than its
// 500 ms, or a wait that returns at once, shows as processor time.
TEST_F(AgentRobustnessTest, IdleAgentSleeps) {
    constexpr int kIdleMs = 3000;
    // At most a thirtieth of its time: idle, it uses a few ms in these 3 s
    // (an emulated guest counts in 10 ms ticks, and was seen at 30 ms); a
    // slice of 0.5 ms costs over a twentieth.
    constexpr long kMostShare = 30;
    ASSERT_TRUE(start_agent({"0123"}));
    long before = agent_->cpu_ms();
    usleep(kIdleMs * 1000);
    long used = agent_->cpu_ms() - before;
    ASSERT_GE(before, 0);
    EXPECT_LT(used * kMostShare, kIdleMs) << used << " ms on the processor in " << kIdleMs << " ms";
    agent_->signal(SIGTERM);
    ASSERT_TRUE(agent_->wait());
    EXPECT_EQ("exit 0", agent_->status()) << agent_->err();
}

TEST_F(AgentRobustnessTest, TenThousandRequestsLeaveMemoryFlat) {
    ASSERT_TRUE(start_agent({"0123"}));
    long warm = 0;
    for (int i = 0; i < 10000; i++) {
        SimReply reply = sim_->call_agent("RequestPasskey", path_arg("/dev/a"));
        ASSERT_TRUE(reply.ok) << "request " << i << ": " << reply.error_name;
        if (i == 999) warm = agent_->memory_kb();
    }
    long after = agent_->memory_kb();
    if (kMeasure) {
        EXPECT_LE(after - warm, 64)
            << "resident memory grew from " << warm << " kB to " << after << " kB";
    }
    agent_->signal(SIGTERM);
    ASSERT_TRUE(agent_->wait());
    EXPECT_EQ("exit 0", agent_->status()) << agent_->err();
    EXPECT_EQ("", agent_->err());
}

} // namespace
