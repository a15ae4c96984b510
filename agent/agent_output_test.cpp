// Where the agent's output goes when it cannot be written: request lines and
// the version and usage text on a full device, on a pipe whose reader has
// gone and on a read-only descriptor, and closed standard streams where
// /dev/null is missing.

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "agent_fixture.h"

namespace {

// A descriptor that the agent gets as its standard output, and the error a
// write to it gives.
struct FailingOutput {
    const char *name;
    int (*open)(); // -1 on failure, errno set
    int error;
};

int full_device() {
    return open("/dev/full", O_WRONLY | O_CLOEXEC);
}

int pipe_without_reader() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    close(fds[0]);
    return fds[1];
}

int read_only() {
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

const FailingOutput kFailingOutputs[] = {
    {"full device", full_device, ENOSPC},
    {"reader gone", pipe_without_reader, EPIPE},
    {"read-only descriptor", read_only, EBADF},
};

// The agent's options with standard output on a fresh descriptor of `output`;
// the descriptor is stored in *fd for the caller to close.
harness::ChildOptions on_failing_output(const std::vector<std::string> &args,
                                        const std::string &bus_address, const FailingOutput &output,
                                        int *fd) {
    harness::ChildOptions options = agent_options(args, bus_address);
    *fd = output.open();
    options.out = harness::Stream::kDescriptor;
    options.out_fd = *fd;
    return options;
}

struct Ending {
    const char *name;
    std::function<void(BluetoothSim &, AgentProcess &)> end;
    const char *err;
    bool unregisters;
};

const Ending kEndings[] = {
    {"released", [](BluetoothSim &s, AgentProcess &) { s.call_agent("Release"); },
     "Agent has been released\n", false},
    {"daemon leaves", [](BluetoothSim &s, AgentProcess &) { s.release_name(); },
     "Agent has been terminated\n", false},
    {"SIGTERM", [](BluetoothSim &, AgentProcess &a) { a.signal(SIGTERM); }, "", true},
};

class AgentOutputTest : public AgentTest {};

// Lost request lines cost only the lines: every request is answered as
// usual, the loss is reported once, and each ending ends it as before.
TEST_F(AgentOutputTest, LostRequestLinesLeaveRequestsAnswered) {
    bool first = true;
    for (const FailingOutput &output : kFailingOutputs) {
        for (const Ending &ending : kEndings) {
            std::string name = std::string(output.name) + ", " + ending.name;
            if (!first) {
                TearDown();
                SetUp();
            }
            first = false;
            int fd;
            harness::ChildOptions options =
                on_failing_output({"0042"}, bus_->address(), output, &fd);
            ASSERT_GE(fd, 0) << name << ": " << strerror(errno);
            ::testing::AssertionResult started = start_agent_with(options);
            close(fd);
            ASSERT_TRUE(started) << name;
            for (const DaemonRequest &r : pairing_requests()) {
                SimReply reply = sim_->call_agent(r.member, r.args);
                EXPECT_TRUE(reply.ok) << name << ", " << r.member << ": " << reply.error_name;
                EXPECT_EQ(r.values, reply.values) << name << ", " << r.member;
            }
            ending.end(*sim_, *agent_);
            ASSERT_TRUE(agent_->wait()) << name;
            EXPECT_EQ("exit 0", agent_->status()) << name;
            EXPECT_EQ(std::string("Can't write request lines: ") + strerror(output.error) + "\n" +
                          ending.err,
                      agent_->err())
                << name;
            EXPECT_EQ(ending.unregisters, sim_->wait_for_call("UnregisterAgent", 0)) << name;
        }
    }
}

// The version and usage text that cannot be written is a failure, even
// after the help option: status 1 and one line that says why.
TEST_F(AgentOutputTest, UnwrittenUsageTextFails) {
    const struct {
        const char *name;
        std::vector<std::string> args;
        const FailingOutput &output;
    } cases[] = {
        {"short help", {"-h"}, kFailingOutputs[0]},
        {"long help", {"--help", "1234"}, kFailingOutputs[1]},
        {"abbreviated help", {"--he"}, kFailingOutputs[2]},
        {"no passkey", {}, kFailingOutputs[0]},
        {"options but no passkey", {"-r"}, kFailingOutputs[1]},
    };
    for (const auto &c : cases) {
        int fd;
        AgentProcess agent(on_failing_output(c.args, bus_->address(), c.output, &fd));
        close(fd);
        ASSERT_TRUE(agent.wait()) << c.name << ": still running";
        EXPECT_EQ("exit 1", agent.status()) << c.name;
        EXPECT_EQ(std::string("Can't write usage text: ") + strerror(c.output.error) + "\n",
                  agent.err())
            << c.name;
        EXPECT_TRUE(sim_->calls().empty()) << c.name << ": the daemon was called";
    }
}

// In a child before exec: writes "what: errno N" to standard error, with
// async-signal-safe calls only, and returns false.
bool say_why(const char *what) {
    char digits[16];
    size_t at = sizeof digits;
    int error = errno;
    do {
        digits[--at] = static_cast<char>('0' + error % 10);
        error /= 10;
    } while (error > 0 && at > 0);
    const char separator[] = ": errno ";
    ssize_t written = write(STDERR_FILENO, what, strlen(what));
    written = write(STDERR_FILENO, separator, sizeof separator - 1);
    written = write(STDERR_FILENO, digits + at, sizeof digits - at);
    written = write(STDERR_FILENO, "\n", 1);
    (void)written;
    return false;
}

// In a child before exec: a mount namespace of its own whose /dev is an
// empty tmpfs, so that /dev/null is missing. The agent needs nothing else
// there.
bool hide_dev_null() {
    if (unshare(CLONE_NEWNS) != 0) return say_why("no private mount namespace");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return say_why("can't make mounts private");
    if (mount("agent-test-dev", "/dev", "tmpfs", 0, "mode=0755") != 0)
        return say_why("can't mount a tmpfs over /dev");
    return true;
}

// True when a child can run without /dev/null; otherwise *why says why not.
bool can_hide_dev_null(std::string *why) {
    harness::ChildOptions options;
    options.argv = {"/bin/sh", "-c", "test ! -e /dev/null"};
    options.emulated = false;
    options.before_exec = hide_dev_null;
    harness::ChildResult probe = harness::run_child(options);
    if (probe.code == 0) return true;
    if (probe.code != harness::kBeforeExecFailed) {
        *why = "a child without /dev/null ended with status " + std::to_string(probe.code);
        return false;
    }
    // "what: errno N\n", with the error's text for N.
    size_t at = probe.err.rfind("errno ");
    *why = at == std::string::npos
               ? probe.err
               : probe.err.substr(0, at) + strerror(atoi(probe.err.c_str() + at + 6));
    return false;
}

// A closed standard stream is filled with /dev/null; where that is missing,
// a closed standard input stays closed, as the agent never reads it, and a
// closed standard output or error ends the start-up with status 1, said on
// standard error while that is open.
TEST_F(AgentOutputTest, ClosedStreamsWithoutDevNull) {
    std::string why;
    if (!can_hide_dev_null(&why)) {
        if (getenv("CI") != nullptr) FAIL() << "CI needs a mount namespace: " << why;
        GTEST_SKIP() << "skipped: " << why << " (it needs root)";
    }
    using harness::Stream;
    const std::string no_null =
        std::string("Can't open /dev/null for the closed standard output: ") + strerror(ENOENT) +
        "\n";
    const struct {
        const char *name;
        Stream in, out, err;
        bool runs;
        std::string err_text; // when it does not run and its stderr is open
    } cases[] = {
        {"nothing closed", Stream::kInherit, Stream::kCapture, Stream::kCapture, true, ""},
        {"stdin closed", Stream::kClose, Stream::kCapture, Stream::kCapture, true, ""},
        {"stdout closed", Stream::kInherit, Stream::kClose, Stream::kCapture, false, no_null},
        {"stdin and stdout closed", Stream::kClose, Stream::kClose, Stream::kCapture, false,
         no_null},
        {"stderr closed", Stream::kNull, Stream::kCapture, Stream::kClose, false, ""},
    };
    for (const auto &c : cases) {
        if (&c != cases) {
            TearDown();
            SetUp();
        }
        harness::ChildOptions options = agent_options({"0042"}, bus_->address());
        options.in = c.in;
        options.out = c.out;
        options.err = c.err;
        options.before_exec = hide_dev_null;
        if (c.runs) {
            ASSERT_TRUE(start_agent_with(options)) << c.name;
            SimReply pin = sim_->call_agent("RequestPinCode", path_arg("/dev/a"));
            EXPECT_EQ(std::vector<std::string>{"0042"}, pin.values) << c.name << pin.error_name;
            EXPECT_TRUE(sim_->call_agent("Release").ok) << c.name;
            ASSERT_TRUE(agent_->wait()) << c.name;
            EXPECT_EQ("exit 0", agent_->status()) << c.name;
            EXPECT_EQ("Pincode request for device /dev/a\n", agent_->out()) << c.name;
            EXPECT_EQ("Agent has been released\n", agent_->err()) << c.name;
        } else {
            AgentProcess agent(options);
            ASSERT_TRUE(agent.wait()) << c.name << ": still running";
            EXPECT_EQ("exit 1", agent.status()) << c.name;
            EXPECT_EQ("", agent.out()) << c.name;
            EXPECT_EQ(c.err_text, agent.err()) << c.name;
            EXPECT_TRUE(sim_->calls().empty()) << c.name << ": the daemon was called";
        }
    }
}

} // namespace
