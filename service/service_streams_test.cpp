// The service program in a hostile setting: started with its standard
// streams closed or refusing writes, and given a reply far larger than the
// transport's first receive buffer. The real binary against the host service
// manager.

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host_env.h"
#include "manager_peer.h"
#include "run_service.h"

namespace {

// A closed stream, or a captured one.
harness::Stream stream(bool closed) {
    return closed ? harness::Stream::kClose : harness::Stream::kCapture;
}

// With a standard stream closed, the connection must not take its place:
// the listing would go into the transport and the tool die of SIGPIPE. A
// result that had nowhere to go is a failed output, as a write to the closed
// descriptor would have been; a closed standard error only costs the
// messages.
TEST(ServiceStreamsTest, ClosedStandardStreams) {
    ManagerPeer manager({"a:org.example.IA", "b:org.example.IB"});
    const std::string lost = "service: Bad file descriptor\n";
    const struct {
        const char *name;
        Words words;
        bool close_out, close_err;
        int code;
        std::string err;
    } cases[] = {
        {"list >&-", {"list"}, true, false, 30, lost},
        {"list >&- 2>&-", {"list"}, true, true, 30, ""},
        {"list 2>&-", {"list"}, false, true, 0, ""},
        {"check >&-", {"check", "a"}, true, false, 30, lost},
        {"check of a missing one >&-", {"check", "z"}, true, false, 30, lost},
        {"call >&-", {"call", "a", "1", "i32", "7"}, true, false, 30, lost},
        {"-h >&-", {"-h"}, true, false, 30, lost},
        // The usage error's status stands.
        {"unknown command >&-",
         {"frob"},
         true,
         false,
         10,
         "service: Unknown command frob\n" + lost},
    };
    for (const auto &c : cases) {
        manager.clear_log();
        harness::ChildResult result =
            run_service(c.words, manager.socket(), stream(c.close_out), stream(c.close_err));
        EXPECT_EQ(result.code, c.code) << c.name;
        if (!c.close_err) {
            EXPECT_EQ(result.err, c.err) << c.name;
        }
        if (!c.close_out) {
            EXPECT_EQ(result.out.rfind("Found 2 services:\n", 0), 0u) << c.name;
        }
        EXPECT_TRUE(manager.alive()) << c.name;
    }
}

// A descriptor on which every write fails, or -1.
int full_disk() {
    return open("/dev/full", O_WRONLY | O_CLOEXEC); // ENOSPC
}
int read_only() {
    return open("/dev/null", O_RDONLY | O_CLOEXEC); // EBADF
}
int reader_gone() { // EPIPE
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
    close(ends[0]);
    return ends[1];
}
int hung_up_terminal() { // EIO: the terminal's master side is closed
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
    int slave = open(ptsname(master), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    close(master);
    return slave;
}

// The output is the result: when it cannot be written the tool says why,
// once, and fails; a command-line error keeps its own status. A reader that
// went away is no error to report: SIGPIPE ends the tool.
TEST(ServiceStreamsTest, UnwritableStandardOutput) {
    ManagerPeer manager({"a:org.example.IA", "b:org.example.IB"});
    const std::string full = "service: No space left on device\n";
    const struct {
        const char *name;
        Words words;
        int (*output)();
        std::string err;
        int status;
    } cases[] = {
        {"list >/dev/full", {"list"}, full_disk, full, 30},
        // SIGPIPE ends it quietly, as it ends any program in a pipeline.
        {"list | reader gone", {"list"}, reader_gone, "", 128 + SIGPIPE},
        {"list >read-only", {"list"}, read_only, "service: Bad file descriptor\n", 30},
        {"list >hung-up terminal", {"list"}, hung_up_terminal, "service: Input/output error\n", 30},
        {"check >/dev/full", {"check", "a"}, full_disk, full, 30},
        {"call >/dev/full", {"call", "a", "1", "i32", "7"}, full_disk, full, 30},
        {"-h >/dev/full", {"-h"}, full_disk, full, 30},
        {"bogus >/dev/full", {"bogus"}, full_disk, "service: Unknown command bogus\n" + full, 10},
    };
    for (const auto &c : cases) {
        harness::ChildOptions options = service_options(c.words, manager.socket());
        options.out = harness::Stream::kDescriptor;
        options.out_fd = c.output();
        ASSERT_GE(options.out_fd, 0) << c.name << ": " << strerror(errno);
        harness::ChildResult result = harness::run_child(options);
        close(options.out_fd);
        EXPECT_EQ(result.err, c.err) << c.name;
        EXPECT_EQ(result.code, c.status) << c.name;
    }
    EXPECT_TRUE(manager.alive());
}

// Reads `fd` up to the end of its first line, as "head -1" does, and returns
// that line; closes `fd` then.
std::string read_first_line(int fd) {
    std::string text;
    char buffer[256];
    ssize_t got;
    while (text.find('\n') == std::string::npos && (got = read(fd, buffer, sizeof(buffer))) > 0)
        text.append(buffer, static_cast<size_t>(got));
    close(fd);
    return text.substr(0, text.find('\n'));
}

// In the child: SIGPIPE ignored, as a caller may leave it.
bool ignore_sigpipe() {
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    return sigaction(SIGPIPE, &action, nullptr) == 0;
}

// "service list | head -1" with a listing far larger than the pipe: the
// reader leaves after one line and the tool ends by SIGPIPE, without a word
// on standard error, even when its caller ignored SIGPIPE.
TEST(ServiceStreamsTest, ReaderLeavesAfterTheFirstLine) {
    // Lines of over 230 bytes: more than a default pipe of 64 KiB holds.
    const std::string padding(200, 'x');
    Words services;
    for (int i = 0; i < 300; ++i)
        services.push_back("service.number." + std::to_string(i) + ":org.example.I" + padding +
                           std::to_string(i));
    ManagerPeer manager(services);
    const struct {
        const char *name;
        std::function<bool()> before_exec;
    } cases[] = {
        {"list | head -1", nullptr},
        {"list | head -1, SIGPIPE ignored by the caller", ignore_sigpipe},
    };
    for (const auto &c : cases) {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0) << strerror(errno);
        // A page of pipe where the system allows it: the listing cannot all
        // fit before the reader leaves, whatever the timing.
        fcntl(ends[1], F_SETPIPE_SZ, 4096);
        std::string first_line;
        std::thread reader([&] { first_line = read_first_line(ends[0]); });
        harness::ChildOptions options = service_options({"list"}, manager.socket());
        options.out = harness::Stream::kDescriptor;
        options.out_fd = ends[1];
        options.before_exec = c.before_exec;
        harness::ChildResult result = harness::run_child(options);
        close(ends[1]);
        reader.join();
        EXPECT_EQ(first_line, "Found 300 services:") << c.name;
        EXPECT_EQ(result.err, "") << c.name;
        EXPECT_EQ(result.code, 128 + SIGPIPE) << c.name;
    }
    EXPECT_TRUE(manager.alive());
}

// "service list" with its standard streams closed as `out` and `err` say,
// and the child made ready by `setting` (which fails the run, status
// kBeforeExecFailed, when this machine does not allow it).
struct ClosedStreamCase {
    const char *name;
    bool (*setting)();
    harness::Stream out, err;
    std::string expected_out, expected_err;
    int status;
};

void expect_closed_stream_case(const ManagerPeer &manager, const ClosedStreamCase &c) {
    harness::ChildOptions options = service_options({"list"}, manager.socket());
    options.before_exec = c.setting;
    options.out = c.out;
    options.err = c.err;
    harness::ChildResult result = harness::run_child(options);
    ASSERT_NE(result.code, harness::kBeforeExecFailed) << c.name << ": set-up refused here";
    EXPECT_EQ(result.out, c.expected_out) << c.name;
    EXPECT_EQ(result.err, c.expected_err) << c.name;
    EXPECT_EQ(result.code, c.status) << c.name;
}

// In the child: a private mount namespace whose /dev is an empty tmpfs, so
// that /dev/null is missing.
bool hide_dev_null() {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("vantor-dev", "/dev", "tmpfs", 0, "mode=0755") == 0;
}
bool hide_dev_null_without_stdin() {
    return hide_dev_null() && close(STDIN_FILENO) == 0;
}

// Whether this machine lets a child hide /dev/null; why not in *why.
bool can_hide_dev_null(std::string *why) {
    pid_t pid = fork();
    if (pid == 0) _exit(hide_dev_null() ? 0 : 1);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        *why = "no private mount namespace with a tmpfs over /dev (needs root)";
        return false;
    }
    return true;
}

// No /dev/null to stand in for a closed stream: standard input, which the
// tool never reads, may stay closed; a closed standard output or error is
// never taken by the connection, and the run fails with status 30, said on
// standard error while that is open.
TEST(ServiceStreamsTest, ClosedStreamsWithoutDevNull) {
    std::string why;
    if (!can_hide_dev_null(&why)) {
        if (strcmp(harness::env_or("CI", ""), "") != 0) FAIL() << why;
        GTEST_SKIP() << why;
    }
    ManagerPeer manager({"a:org.example.IA"});
    const std::string listing = "Found 1 services:\n0\ta: [org.example.IA]\n";
    const std::string missing = "service: /dev/null: No such file or directory\n";
    const ClosedStreamCase cases[] = {
        {"list", hide_dev_null, harness::Stream::kCapture, harness::Stream::kCapture, listing, "",
         0},
        {"list <&-", hide_dev_null_without_stdin, harness::Stream::kCapture,
         harness::Stream::kCapture, listing, "", 0},
        {"list >&-", hide_dev_null, harness::Stream::kClose, harness::Stream::kCapture, "", missing,
         30},
        {"list 2>&-", hide_dev_null, harness::Stream::kCapture, harness::Stream::kClose, "", "",
         30},
        {"list <&- >&-", hide_dev_null_without_stdin, harness::Stream::kClose,
         harness::Stream::kCapture, "", missing, 30},
    };
    for (const ClosedStreamCase &c : cases)
        expect_closed_stream_case(manager, c);
}

// The audit architecture of this build's system calls; 0 where unknown.
constexpr uint32_t kAuditArch =
#if defined(__x86_64__)
    AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
    AUDIT_ARCH_ARM;
#elif defined(__i386__)
    AUDIT_ARCH_I386;
#else
    0;
#endif

// In the child, with no privilege: every open without O_CLOEXEC fails, a
// read-only one with EACCES and any other (for writing, or as a path only)
// with ENOENT. The loader opens the
// libraries with O_CLOEXEC; only a standard stream is opened without it, so
// these are the tool's opens of /dev/null for standard input and for
// standard output or error. Not where an emulator runs the tool: its own
// opens would fail too.
bool refuse_standard_opens() {
    const sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 0, 7),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 5),
        // The flags' low half, first on a little-endian machine.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_CLOEXEC, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_ACCMODE | O_PATH, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOENT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])),
                                const_cast<sock_filter *>(filter)};
    return kAuditArch != 0 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ &&
           prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}
bool refuse_standard_opens_without_stdin() {
    return close(STDIN_FILENO) == 0 && refuse_standard_opens();
}

// Standard streams closed and /dev/null refused (the opens fail, with a
// different error for standard input, which may stay closed, than for
// standard output or error): the error of the stream that could not be
// filled is said, on standard error while that is open, and the run fails
// with status 30. Needs no privilege, unlike hiding /dev/null.
TEST(ServiceStreamsTest, ClosedStreamsWithDevNullRefused) {
    if (strcmp(harness::env_or("TARGET_EMULATOR", ""), "") != 0)
        GTEST_SKIP() << "the emulator's own opens would be refused";
    ManagerPeer manager({"a:org.example.IA"});
    const std::string listing = "Found 1 services:\n0\ta: [org.example.IA]\n";
    const std::string refused = "service: /dev/null: No such file or directory\n";
    const ClosedStreamCase cases[] = {
        {"list", refuse_standard_opens, harness::Stream::kCapture, harness::Stream::kCapture,
         listing, "", 0},
        {"list <&-", refuse_standard_opens_without_stdin, harness::Stream::kCapture,
         harness::Stream::kCapture, listing, "", 0},
        {"list >&-", refuse_standard_opens, harness::Stream::kClose, harness::Stream::kCapture, "",
         refused, 30},
        {"list <&- >&-", refuse_standard_opens_without_stdin, harness::Stream::kClose,
         harness::Stream::kCapture, "", refused, 30},
        {"list <&- 2>&-", refuse_standard_opens_without_stdin, harness::Stream::kCapture,
         harness::Stream::kClose, "", "", 30},
    };
    for (const ClosedStreamCase &c : cases)
        expect_closed_stream_case(manager, c);
    EXPECT_TRUE(manager.alive());
}

// A reply well over 64 KiB: a long string echoed back whole.
TEST(ServiceStreamsTest, ReplyOverSixtyFourKilobytes) {
    ManagerPeer manager({"echo:d"});
    const size_t units = 60000; // 120,000 bytes of string
    harness::ChildResult result =
        run_service({"call", "echo", "1", "s16", std::string(units, 'x')}, manager.socket());
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.err, "");
    // Interface token (policy word, "d"), then the string: length, units, 0 unit.
    size_t bytes = 4 + 8 + 4 + (units + 1) * 2 + 2;
    size_t rows = (bytes + 15) / 16;
    char last_row[32];
    snprintf(last_row, sizeof(last_row), "\n  0x%08zx: ", (rows - 1) * 16);
    EXPECT_EQ(result.out.rfind("Result: Parcel(\n", 0), 0u) << result.out.substr(0, 80);
    EXPECT_NE(result.out.find(last_row), std::string::npos) << "no row at " << last_row + 3;
    EXPECT_EQ(result.out.substr(result.out.size() - 3), "')\n");
}

} // namespace

namespace {

// A manager that takes the connection and goes away at the first request,
// as one that died in the middle of a command.
class VanishingManager {
public:
    VanishingManager() {
        char pattern[] = "/tmp/vanishing.XXXXXX";
        dir_ = mkdtemp(pattern);
        path_ = dir_ + "/binder";
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof(address.sun_path), "%s", path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0)
            << strerror(errno);
        EXPECT_EQ(listen(fd_, 4), 0) << strerror(errno);
        server_ = std::thread([this] {
            int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            char byte;
            if (client >= 0 && read(client, &byte, 1) == 1) close(client);
        });
    }
    ~VanishingManager() {
        server_.join();
        close(fd_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    const char *socket() const { return path_.c_str(); }

private:
    std::string dir_, path_;
    int fd_ = -1;
    std::thread server_;
};

} // namespace

// An empty answer that the manager's loss left behind is no result: the
// tool says it lost the manager and ends with status 20.
TEST(ServiceStreamsTest, ManagerLostBeforeTheAnswer) {
    const struct {
        Words words;
        std::string out;
    } cases[] = {
        {{"list"}, "Found 0 services:\n"},
        {{"check", "a"}, "Service a: not found\n"},
    };
    for (const auto &c : cases) {
        VanishingManager manager;
        harness::ChildResult result = run_service(c.words, manager.socket());
        EXPECT_EQ(result.out, c.out) << c.words[0];
        EXPECT_EQ(result.err, "service: Lost the service manager\n") << c.words[0];
        EXPECT_EQ(result.code, 20) << c.words[0];
    }
}
