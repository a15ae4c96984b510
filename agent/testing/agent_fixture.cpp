// The shared world of the agent's end-to-end tests: one dbus-daemon per
// suite (it is the slow part), a fresh daemon and agent per test.

#include "agent_fixture.h"

// Builds an end-to-end test in layers: the suite's bus, the simulated daemon on its address, and
// last the agent, which a test starts itself through start_agent(). Teardown goes the other way.
// The free functions supply what tests compare and replay: argument writers, the table of daemon
// requests, and child options moved to another bus.
PrivateBus *AgentTest::bus_ = nullptr;

void AgentTest::SetUpTestSuite() {
    bus_ = new PrivateBus;
}

void AgentTest::TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
}

void AgentTest::SetUp() {
    // A fatal failure here returns before sim_ exists and gtest skips the test body, but
    // TearDown() still runs; its reset() calls do nothing on null pointers.
    ASSERT_TRUE(bus_->ok()) << bus_->error();
    sim_ = std::make_unique<BluetoothSim>(bus_->address());
    ASSERT_EQ("", sim_->name_refused());
    ASSERT_TRUE(sim_->wait_for_ownership()) << "the simulated daemon never owned org.quillet";
}

void AgentTest::TearDown() {
    // The agent goes first: its destructor kills and reaps a child that still runs, so no agent
    // outlives the simulated daemon it talks to.
    agent_.reset();
    sim_.reset();
}

::testing::AssertionResult AgentTest::start_agent(const std::vector<std::string> &args,
                                                  const std::string &announce, harness::Stream out,
                                                  harness::Stream err) {
    harness::ChildOptions options = agent_options(args, bus_->address());
    options.out = out;
    options.err = err;
    return start_agent_with(options, announce);
}

::testing::AssertionResult AgentTest::start_agent_with(const harness::ChildOptions &options,
                                                       const std::string &announce) {
    agent_ = std::make_unique<AgentProcess>(options);
    if (!sim_->wait_for_call(announce, harness::kChildWaitMs))
        return ::testing::AssertionFailure()
               << "no " << announce << " came; stderr: " << agent_->err();
    // The announcing call alone does not show that the agent can answer, so a ping has to come
    // back before a test sends requests of its own.
    if (!sim_->ping_agent(harness::kChildWaitMs))
        return ::testing::AssertionFailure() << "the agent does not reach its main loop";
    return ::testing::AssertionSuccess();
}

std::vector<std::string> AgentTest::daemon_calls() {
    std::vector<std::string> lines;
    for (const SimCall &call : sim_->calls()) {
        std::string line = call.member + "(";
        for (size_t i = 0; i < call.args.size(); i++)
            line += (i ? ", " : "") + call.args[i];
        lines.push_back(line + ")");
    }
    return lines;
}

std::string AgentTest::default_path() const {
    // Needs a started agent, as agent_ is dereferenced; pid 4321 gives "/org/quillet/agent_4321".
    return "/org/quillet/agent_" + std::to_string(agent_->pid());
}

std::vector<std::string> AgentTest::expected_calls(const std::vector<std::string> &calls) const {
    std::vector<std::string> expected;
    for (std::string call : calls) {
        // Replaces the first "$PATH" of a call; 5 is its length.
        size_t at = call.find("$PATH");
        if (at != std::string::npos) call.replace(at, 5, default_path());
        expected.push_back(call);
    }
    return expected;
}

SimArgs path_arg(const std::string &path) {
    // Captured by value, because the writer runs after this function has returned.
    return [path](sdbus::Message &m) { m << sdbus::ObjectPath(path); };
}

SimArgs path_and_number(const std::string &path, uint32_t number) {
    return [path, number](sdbus::Message &m) { m << sdbus::ObjectPath(path) << number; };
}

SimArgs path_and_string(const std::string &path, const std::string &text) {
    return [path, text](sdbus::Message &m) { m << sdbus::ObjectPath(path) << text; };
}

const std::vector<DaemonRequest> &pairing_requests() {
    static const std::vector<DaemonRequest> requests = {
        {"RequestPinCode", path_arg("/dev/a"), {"0042"}},
        {"RequestPasskey", path_arg("/dev/a"), {"42"}},
        {"RequestConfirmation", path_and_number("/dev/a", 123456), {}},
        {"Authorize", path_and_string("/dev/a", "0000111f-0000"), {}},
        {"Cancel", nullptr, {}},
    };
    return requests;
}

std::string thread_bus(const std::string &shared) {
    // Lives until its thread ends, and the returned address with it. A bus that failed to start is
    // kept too, so later calls give `shared` without another try.
    thread_local std::unique_ptr<PrivateBus> own;
    if (!own) own = std::make_unique<PrivateBus>();
    return own->ok() ? own->address() : shared;
}

harness::ChildOptions on_bus(harness::ChildOptions options, const std::string &bus) {
    const std::string variable = "DBUS_SYSTEM_BUS_ADDRESS=";
    // Rewrites an existing assignment; options without one come back unchanged.
    for (std::string &set : options.set_env)
        if (set.compare(0, variable.size(), variable) == 0) set = variable + bus;
    return options;
}
