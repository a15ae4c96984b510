// The service program in a hostile setting: started with its standard
// streams closed, and given a reply far larger than the transport's first
// receive buffer. The real binary against the host service manager.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manager_peer.h"

namespace {

struct Result {
    int status = -1;
    std::string out, err;
};

// An unlinked temporary file for one of the child's streams.
int capture_file() {
    char path[] = "/tmp/service-output-XXXXXX";
    int fd = mkostemp(path, O_CLOEXEC);
    if (fd >= 0) unlink(path);
    return fd;
}

std::string read_all(int fd) {
    std::string text;
    char buffer[65536];
    ssize_t got;
    for (off_t at = 0; (got = pread(fd, buffer, sizeof(buffer), at)) > 0; at += got)
        text.append(buffer, static_cast<size_t>(got));
    return text;
}

// Runs the service program with `words`; descriptors 1 and 2 are closed
// where `close_out` / `close_err` say so, else captured.
Result run_service(const Words &words, const char *socket, bool close_out, bool close_err) {
    const char *binary = env_or("SERVICE_BIN", "service");
    const char *emulator = env_or("TARGET_EMULATOR", "");
    Words argv = emulator[0] != '\0' ? Words{emulator, binary} : Words{binary};
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<char *> args;
    for (const std::string &word : argv)
        args.push_back(const_cast<char *>(word.c_str()));
    args.push_back(nullptr);
    int out = capture_file(), err = capture_file();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        setenv("HOST_BINDER_SOCKET", socket, 1);
        dup2(out, 1);
        dup2(err, 2);
        if (close_out) close(1);
        if (close_err) close(2);
        execv(args[0], args.data());
        _exit(127);
    }
    Result result;
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_all(out);
    result.err = read_all(err);
    close(out);
    close(err);
    return result;
}

// With a standard stream closed, the connection must not take its place:
// the listing would go into the transport and the tool die of SIGPIPE.
TEST(ServiceStreamsTest, ClosedStandardStreams) {
    ManagerPeer manager({"a:org.example.IA", "b:org.example.IB"});
    const struct {
        const char *name;
        Words words;
        bool close_out, close_err;
    } cases[] = {
        {"list >&-", {"list"}, true, false},
        {"list >&- 2>&-", {"list"}, true, true},
        {"list 2>&-", {"list"}, false, true},
        {"check >&-", {"check", "a"}, true, false},
        {"call >&-", {"call", "a", "1", "i32", "7"}, true, false},
    };
    for (const auto &c : cases) {
        manager.clear_log();
        Result result = run_service(c.words, manager.socket(), c.close_out, c.close_err);
        EXPECT_EQ(result.status, 0) << c.name;
        if (!c.close_err) {
            EXPECT_EQ(result.err, "") << c.name;
        }
        if (!c.close_out) {
            EXPECT_EQ(result.out.rfind("Found 2 services:\n", 0), 0u) << c.name;
        }
        EXPECT_TRUE(manager.alive()) << c.name;
    }
}

// A reply well over 64 KiB: a long string echoed back whole.
TEST(ServiceStreamsTest, ReplyOverSixtyFourKilobytes) {
    ManagerPeer manager({"echo:d"});
    const size_t units = 60000; // 120,000 bytes of string
    Result result = run_service({"call", "echo", "1", "s16", std::string(units, 'x')},
                                manager.socket(), false, false);
    EXPECT_EQ(result.status, 0);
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
