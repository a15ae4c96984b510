// The agent's answers, end to end: each request and its reply, the reject
// switch and the delay, the passkey's numeric form, and the daemon-only rule.

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent_fixture.h"

namespace {

// A call with the wrong arguments is expected to get this same error as an unknown member or
// interface; the complaint on standard error tells the two apart.
constexpr char kUnknownMethod[] = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr char kRejected[] = "org.quillet.Error.Rejected";
constexpr char kAccessDenied[] = "org.freedesktop.DBus.Error.AccessDenied";

// One row of a table: the call to make, the reply it must get and the text it must add to each
// output stream. Both texts are compared whole, so an empty one asserts that the call prints
// nothing there.
struct RequestCase {
    const char *name;
    const char *interface;
    const char *member;
    // Null for a call that carries no arguments.
    SimArgs args;
    const char *error; // null: a method return
    // The reply's values as text: the passkey number 123 is listed as "123". Empty for errors and
    // for replies that carry nothing.
    std::vector<std::string> values;
    const char *out;
    const char *err;
};

// The string is captured by copy because the function is kept in a table and runs long after the
// argument given here is gone.
SimArgs text_arg(const std::string &text) {
    return [text](sdbus::Message &m) { m << text; };
}

const char kAgent[] = "org.quillet.Agent";

// Answers with passkey "0123", run in order against one agent.
const RequestCase kAnswers[] = {
    {"pin code",
     kAgent,
     "RequestPinCode",
     path_arg("/dev/a"),
     nullptr,
     {"0123"},
     "Pincode request for device /dev/a\n",
     ""},
    {"passkey",
     kAgent,
     "RequestPasskey",
     path_arg("/dev/b"),
     nullptr,
     {"123"},
     "Passkey request for device /dev/b\n",
     ""},
    {"confirmation of 0",
     kAgent,
     "RequestConfirmation",
     path_and_number("/dev/a", 0),
     nullptr,
     {},
     "Confirmation request of 0 for device /dev/a\n",
     ""},
    {"confirmation of 2^32-1",
     kAgent,
     "RequestConfirmation",
     path_and_number("/dev/a", 4294967295u),
     nullptr,
     {},
     "Confirmation request of 4294967295 for device /dev/a\n",
     ""},
    {"authorize",
     kAgent,
     "Authorize",
     path_and_string("/dev/a", "0000110a-0000"),
     nullptr,
     {},
     "Authorizing request for /dev/a\n",
     ""},
    {"cancel", kAgent, "Cancel", nullptr, nullptr, {}, "Request canceled\n", ""},
    {"cancel with arguments",
     kAgent,
     "Cancel",
     text_arg("anything"),
     nullptr,
     {},
     "Request canceled\n",
     ""},
    {"unknown member", kAgent, "RequestPinCodes", path_arg("/dev/a"), kUnknownMethod, {}, "", ""},
    {"other interface",
     "org.quillet.Agent2",
     "RequestPinCode",
     path_arg("/dev/a"),
     kUnknownMethod,
     {},
     "",
     ""},
    {"pin code with a string",
     kAgent,
     "RequestPinCode",
     text_arg("/dev/a"),
     kUnknownMethod,
     {},
     "",
     "Invalid arguments for RequestPinCode method"},
    {"passkey without arguments",
     kAgent,
     "RequestPasskey",
     nullptr,
     kUnknownMethod,
     {},
     "",
     "Invalid arguments for RequestPasskey method"},
    {"confirmation with a string",
     kAgent,
     "RequestConfirmation",
     path_and_string("/dev/a", "12"),
     kUnknownMethod,
     {},
     "",
     "Invalid arguments for RequestPasskey method"},
    {"authorize with one argument",
     kAgent,
     "Authorize",
     path_arg("/dev/a"),
     kUnknownMethod,
     {},
     "",
     "Invalid arguments for Authorize method"},
};

// The same with the reject switch on: refusals print nothing.
const RequestCase kRefusals[] = {
    {"pin code", kAgent, "RequestPinCode", path_arg("/dev/a"), kRejected, {}, "", ""},
    {"passkey", kAgent, "RequestPasskey", path_arg("/dev/a"), kRejected, {}, "", ""},
    {"confirmation",
     kAgent,
     "RequestConfirmation",
     path_and_number("/dev/a", 5),
     kRejected,
     {},
     "",
     ""},
    {"authorize", kAgent, "Authorize", path_and_string("/dev/a", "x"), kRejected, {}, "", ""},
    {"cancel", kAgent, "Cancel", nullptr, nullptr, {}, "Request canceled\n", ""},
    {"malformed before reject",
     kAgent,
     "Authorize",
     nullptr,
     kUnknownMethod,
     {},
     "",
     "Invalid arguments for Authorize method"},
};

// Adds a table runner to the common fixture. It needs an agent that is already running, and it
// expects what each row prints to start where the row before it stopped.
class AgentRequestsTest : public AgentTest {
protected:
    // Runs each case against the running agent, checking the output it adds.
    void expect_answers(const RequestCase *cases, size_t count) {
        // out() and err() return everything captured so far, so these mark where the current
        // case's part begins. After the first answer, "Pincode request for device /dev/a\n",
        // out_at is 34, and the second case compares only what follows.
        size_t out_at = 0, err_at = 0;
        for (size_t i = 0; i < count; i++) {
            const RequestCase &c = cases[i];
            SimReply reply =
                sim_->call(sim_->agent_name(), sim_->agent_path(), c.interface, c.member, c.args);
            // A null error in the row means that a method return is expected, so both sides are
            // true for a success and false for an error.
            EXPECT_EQ(c.error == nullptr, reply.ok) << c.name << ": " << reply.error_name;
            std::string error = c.error != nullptr ? c.error : "";
            if (!error.empty()) {
                EXPECT_EQ(error, reply.error_name) << c.name;
            }
            // A refusal must carry an empty message. The text that comes with other errors is left
            // unchecked.
            if (error == kRejected) {
                EXPECT_EQ("", reply.error_message) << c.name;
            }
            // Rows that expect an error list no values, so this also fails if a refusal hands one
            // back.
            EXPECT_EQ(c.values, reply.values) << c.name;
            // Read as soon as the reply is in, with no wait: a case passes only if the agent's
            // output is there by the time its answer arrives.
            std::string out = agent_->out(), err = agent_->err();
            EXPECT_EQ(c.out, out.substr(out_at)) << c.name;
            EXPECT_EQ(c.err, err.substr(err_at)) << c.name;
            // Moved on even when a comparison failed, so that one wrong line does not make the
            // later cases fail too.
            out_at = out.size();
            err_at = err.size();
        }
    }
};

TEST_F(AgentRequestsTest, AnswersEachRequest) {
    // The leading zero tells the two forms apart: the PIN code must come back as "0123", the
    // passkey as the number 123.
    ASSERT_TRUE(start_agent({"0123"}));
    expect_answers(kAnswers, std::size(kAnswers));
}

TEST_F(AgentRequestsTest, RejectRefusesPairingRequests) {
    // The delay of 30 seconds is there to be skipped. A delayed request prints a waiting line, so
    // the empty output each refusal must have also shows that it did not go through the delay.
    ASSERT_TRUE(start_agent({"-r", "-d", "30", "0123"}));
    expect_answers(kRefusals, std::size(kRefusals));
}

// The whole command line for one agent, whose last argument is the passkey text, and the number
// expected from it. Text that does not start with a digit gives 0, and 4294967296 gives the
// largest 32-bit value rather than wrapping to 0.
struct PasskeyCase {
    std::vector<std::string> args;
    const char *number;
};

// The PIN code is the text unchanged; the passkey its 32-bit reading.
const PasskeyCase kPasskeys[] = {
    {{"000042"}, "42"},
    {{"12ab"}, "12"},
    {{"abc"}, "0"},
    {{"4294967295"}, "4294967295"},
    {{"4294967296"}, "4294967295"},
    {{"--", "-1"}, "4294967295"},
    {{"99999999999999999999"}, "4294967295"},
};

// The passkey is fixed on the command line, so each row needs an agent of its own.
TEST_F(AgentRequestsTest, PasskeyConversion) {
    for (const PasskeyCase &c : kPasskeys) {
        // The framework has already set the fixture up for the first row. Each later row tears it
        // down and sets it up again by hand, and the last one is left to the framework. The
        // address comparison works only while c is a reference into the table.
        if (&c != kPasskeys) {
            TearDown();
            SetUp();
        }
        // In the row with "--", which ends the options so that "-1" is not taken for one, the
        // passkey text is still the last argument.
        const std::string &text = c.args.back();
        ASSERT_TRUE(start_agent(c.args)) << text;
        SimReply pin = sim_->call_agent("RequestPinCode", path_arg("/dev/a"));
        EXPECT_EQ(std::vector<std::string>{text}, pin.values) << text;
        SimReply passkey = sim_->call_agent("RequestPasskey", path_arg("/dev/a"));
        EXPECT_EQ(std::vector<std::string>{c.number}, passkey.values) << text;
    }
}

TEST_F(AgentRequestsTest, DelayHoldsOnlyTheThreeRequests) {
    ASSERT_TRUE(start_agent({"--delay=1", "1234"}));
    using Clock = std::chrono::steady_clock;
    // A held request takes the whole delay; one not held is answered in
    // milliseconds, and must come well before the delay would end.
    const auto kDelay = std::chrono::seconds(1);
    const auto kNotHeld = std::chrono::milliseconds(900);
    struct {
        const char *member;
        SimArgs args;
        bool waits;
    } cases[] = {
        {"RequestConfirmation", path_and_number("/dev/a", 3), true},
        {"Authorize", path_and_string("/dev/a", "x"), false},
        {"Cancel", nullptr, false},
    };
    // The order matters: the output check after the loop expects the lines of these calls one
    // after another.
    for (const auto &c : cases) {
        auto start = Clock::now();
        EXPECT_TRUE(sim_->call_agent(c.member, c.args).ok) << c.member;
        auto took = Clock::now() - start;
        // The clock starts before the call is sent, so a slow machine can only lengthen the time
        // and cannot break the lower bound.
        if (c.waits) {
            EXPECT_GE(took, kDelay) << c.member;
        } else {
            EXPECT_LT(took, kNotHeld) << c.member;
        }
    }
    // The waiting line follows the confirmation's own line and appears once, which shows that the
    // other two calls did not enter the delay at all.
    EXPECT_EQ("Confirmation request of 3 for device /dev/a\nWaiting for 1 seconds\n"
              "Authorizing request for /dev/a\nRequest canceled\n",
              agent_->out());
}

// A negative delay would make sleep() wait for decades.
TEST_F(AgentRequestsTest, NegativeDelayDoesNotWait) {
    ASSERT_TRUE(start_agent({"-d", "-5", "1234"}));
    // Answered in milliseconds; a delay taken as its size would hold it 5 s.
    const auto kNotHeld = std::chrono::seconds(2);
    auto start = std::chrono::steady_clock::now();
    SimReply reply = sim_->call_agent("RequestPasskey", path_arg("/dev/a"));
    EXPECT_TRUE(reply.ok) << reply.error_name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, kNotHeld);
    // No waiting line either: a negative delay is skipped, not merely cut short.
    EXPECT_EQ("Passkey request for device /dev/a\n", agent_->out());
}

// Only the daemon may ask: a stranger gets AccessDenied for every call,
// learns no passkey and cannot release the agent.
TEST_F(AgentRequestsTest, StrangersAreDenied) {
    ASSERT_TRUE(start_agent({"0123"}));
    // On the same bus, but with a unique name of its own, which the bus puts on each message as
    // the sender. That is all that sets its calls apart from those of sim_.
    BluetoothSim stranger(bus_->address(), false);
    const struct {
        const char *member;
        SimArgs args;
    } calls[] = {{"RequestPinCode", path_arg("/dev/a")},
                 {"RequestPasskey", path_arg("/dev/a")},
                 {"RequestConfirmation", path_and_number("/dev/a", 1)},
                 {"Authorize", path_and_string("/dev/a", "x")},
                 {"Cancel", nullptr},
                 {"Release", nullptr},
                 {"NoSuchMethod", nullptr}};
    // The unknown member must get AccessDenied too, not UnknownMethod: the sender is judged before
    // the member is looked at.
    for (const auto &c : calls) {
        SimReply reply =
            stranger.call(sim_->agent_name(), sim_->agent_path(), kAgent, c.member, c.args);
        EXPECT_FALSE(reply.ok) << c.member;
        EXPECT_EQ(kAccessDenied, reply.error_name) << c.member;
        EXPECT_TRUE(reply.values.empty()) << c.member;
    }
    // An answer here shows that the stranger's Release did not end the agent and that the daemon
    // is still served.
    EXPECT_TRUE(sim_->call_agent("RequestPinCode", path_arg("/dev/a")).ok);
    // One line only, from the daemon's own request: denied calls leave nothing on either stream.
    EXPECT_EQ("Pincode request for device /dev/a\n", agent_->out());
    EXPECT_EQ("", agent_->err());
}

// A client's forged NameOwnerChanged neither ends the agent nor moves
// its trust; a malformed one only gets its complaint.
TEST_F(AgentRequestsTest, ForgedOwnerChangeIsIgnored) {
    ASSERT_TRUE(start_agent({"0123"}));
    BluetoothSim forger(bus_->address(), false);
    std::string daemon = sim_->unique_name(), me = forger.unique_name();
    // Sends one signal that looks like the bus's own but carries the forger's name as its sender.
    auto forge = [&](const SimArgs &args) {
        forger.emit_signal("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                           args);
        forger.name_owner(); // a round trip: the bus has routed the signal
    };
    // The arguments are the name, its old owner and its new one. An empty new owner would mean
    // that the daemon has left; the second forgery names the forger as the new owner, and the
    // third has a number where a string belongs.
    forge([&](sdbus::Message &m) { m << "org.quillet" << daemon << std::string(); });
    forge([&](sdbus::Message &m) { m << "org.quillet" << daemon << me; });
    forge([&](sdbus::Message &m) { m << "org.quillet" << int32_t(1); });
    EXPECT_TRUE(sim_->ping_agent());
    // The second forgery must not have won the forger any trust, and the Cancel from sim_ below
    // shows that the daemon has not lost its own.
    EXPECT_EQ(
        kAccessDenied,
        forger.call(sim_->agent_name(), sim_->agent_path(), kAgent, "Cancel", nullptr).error_name);
    EXPECT_TRUE(sim_->call_agent("Cancel").ok);
    EXPECT_EQ("Request canceled\n", agent_->out());
    // Exactly one complaint, for the malformed signal; the two well-formed forgeries are dropped
    // without a word.
    EXPECT_EQ("Invalid arguments for NameOwnerChanged signal", agent_->err());
    agent_->signal(SIGTERM);
    ASSERT_TRUE(agent_->wait());
    // A normal exit rather than "signal 15": the agent was still running and shut down in its own
    // way.
    EXPECT_EQ("exit 0", agent_->status());
}

// When the name passes to another connection the agent follows it: the
// new owner is answered, the old one is not, and the agent stays.
TEST_F(AgentRequestsTest, FollowsTheNameToANewOwner) {
    ASSERT_TRUE(start_agent({"0123"}));
    // Created while sim_ still holds the name, so that the name can pass straight over. Were it
    // started after the release, the name would have no owner for a while, and the agent would
    // take the daemon for gone.
    BluetoothSim heir(bus_->address());
    sim_->release_name();
    ASSERT_TRUE(heir.wait_for_ownership());
    SimReply from_heir = heir.call(sim_->agent_name(), sim_->agent_path(), kAgent, "RequestPinCode",
                                   path_arg("/dev/a"));
    EXPECT_TRUE(from_heir.ok) << from_heir.error_name;
    EXPECT_EQ(std::vector<std::string>{"0123"}, from_heir.values);
    // The old owner is still connected to the bus, but its calls are now refused like any
    // stranger's.
    EXPECT_EQ(kAccessDenied, sim_->call_agent("RequestPinCode", path_arg("/dev/a")).error_name);
    EXPECT_EQ("Pincode request for device /dev/a\n", agent_->out());
    EXPECT_EQ("", agent_->err());
}

} // namespace
