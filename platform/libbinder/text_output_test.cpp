// The text streams under partial and failed writes: a pipe with a slow
// reader and a timer signal that cuts writes short, where the stream must go
// on with the rest of the text, never start it again; a full non-blocking
// pipe, after which it must write nothing more.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include <binder/TextOutput.h>

namespace {

std::atomic<int> interruptions{0};

void on_alarm(int) {
    interruptions++;
}

// The reader's pause between reads: slower than the writer, it keeps the
// pipe full, so that the writer blocks.
constexpr useconds_t kReadPauseUs = 100;

// Reads the pipe slowly, 512 bytes at a time, until the writer closes it.
std::string read_slowly(int fd) {
    std::string text;
    char buffer[512];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof(buffer))) != 0) {
        if (got > 0) text.append(buffer, static_cast<size_t>(got));
        usleep(kReadPauseUs);
    }
    return text;
}

TEST(TextOutputTest, PartialWritesContinueWithTheRest) {
    std::string text(256 * 1024, '\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);

    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0) << strerror(errno);
    fcntl(ends[1], F_SETPIPE_SZ, 4096);
    int saved_stdout = dup(1);
    ASSERT_GE(saved_stdout, 0) << strerror(errno);
    dup2(ends[1], 1);
    close(ends[1]);

    // The timer's signal must reach the writing thread, not the reader.
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);
    std::string received;
    std::thread reader([&] { received = read_slowly(ends[0]); });
    pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);

    struct sigaction action = {};
    action.sa_handler = on_alarm; // no SA_RESTART: a blocked write returns short
    sigaction(SIGALRM, &action, nullptr);
    constexpr suseconds_t kMs = 1000; // the timer's signal interrupts each blocked write
    itimerval every_ms = {{0, kMs}, {0, kMs}};
    setitimer(ITIMER_REAL, &every_ms, nullptr);

    android::status_t status = android::aout.print(text.data(), text.size());

    itimerval stop = {};
    setitimer(ITIMER_REAL, &stop, nullptr);
    dup2(saved_stdout, 1);
    close(saved_stdout);
    reader.join();
    close(ends[0]);

    EXPECT_EQ(status, android::OK);
    EXPECT_GT(interruptions.load(), 0) << "the timer never cut into the writes";
    ASSERT_EQ(received.size(), text.size());
    EXPECT_TRUE(received == text) << "the text arrived altered";
}

// Everything that can be read from the non-blocking `fd` now.
std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof(buffer))) > 0)
        text.append(buffer, static_cast<size_t>(got));
    return text;
}

// A write that fails (EAGAIN: a full non-blocking pipe) ends the stream: the
// error stays, and nothing more is written once the pipe has room again, so
// that no later piece follows a gap. On the standard-error stream, which no
// other test here uses: the error stays for the rest of this process.
TEST(TextOutputTest, NothingFollowsAFailedWrite) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0) << strerror(errno);
    fcntl(ends[1], F_SETPIPE_SZ, 4096);
    int room = fcntl(ends[1], F_GETPIPE_SZ);
    ASSERT_GT(room, 0) << strerror(errno);
    std::string text(2 * static_cast<size_t>(room), '\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + i % 26);
    int saved_stderr = dup(2);
    ASSERT_GE(saved_stderr, 0) << strerror(errno);
    dup2(ends[1], 2);
    close(ends[1]);

    android::status_t failed = android::aerr.print(text.data(), text.size());
    std::string before = drain(ends[0]);
    android::status_t later = android::aerr.print("later\n", 6);
    android::aerr << "and more\n";
    android::status_t asked = android::aerr.print("", 0);
    std::string after = drain(ends[0]);

    dup2(saved_stderr, 2);
    close(saved_stderr);
    close(ends[0]);
    EXPECT_EQ(failed, -EAGAIN);
    EXPECT_EQ(later, -EAGAIN) << "the failed write's error was not kept";
    EXPECT_EQ(asked, -EAGAIN) << "the failed write's error was not kept";
    EXPECT_EQ(after, "") << "text was written after a failed write";
    EXPECT_FALSE(before.empty());
    EXPECT_TRUE(text.compare(0, before.size(), before) == 0) << "the text arrived altered";
}

} // namespace
