// The service program with one heap allocation failing: each allocation of a
// clean run in turn, once. The run either ends as the clean one did or with
// "service: Out of memory" and status 40, its output and earlier messages cut
// short but never altered; never status 0 with another result, never a
// signal. The real
// binary against the host service manager, with the allocator of
// harness/fail_alloc.c preloaded (ALLOC).

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "manager_peer.h"
#include "run_service.h"

namespace {

const char kOutOfMemory[] = "service: Out of memory\n";

// Runs the tool with the failing allocator preloaded: the `fail_at`-th
// allocation fails (none for 0). *report gets what the allocator wrote: the
// count, and the failed allocation's backtrace.
harness::ChildResult run_failing(const Words &words, const char *socket, long fail_at,
                                 std::string *report) {
    char pattern[] = "/tmp/service_alloc.XXXXXX";
    int fd = mkstemp(pattern);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    harness::ChildOptions options = service_options(words, socket);
    options.set_env.push_back(std::string("LD_PRELOAD=") + harness::env_or("ALLOC", ""));
    options.set_env.push_back(std::string("FAIL_ALLOC_REPORT=") + pattern);
    options.set_env.push_back("FAIL_ALLOC_AT=" + std::to_string(fail_at));
    harness::ChildResult result = harness::run_child(options);
    *report = harness::read_file(pattern);
    unlink(pattern);
    return result;
}

bool starts_with(const std::string &text, const std::string &start) {
    return text.compare(0, start.size(), start) == 0;
}

// What `err` holds before its out-of-memory line; all of it when it has none.
std::string before_message(const std::string &err) {
    size_t length = sizeof(kOutOfMemory) - 1;
    if (err.size() < length || err.compare(err.size() - length, length, kOutOfMemory) != 0)
        return err;
    return err.substr(0, err.size() - length);
}

std::string describe(const Words &words) {
    std::string text = "service";
    for (const std::string &word : words)
        text += " '" + word + "'";
    return text;
}

TEST(ServiceAllocTest, EachFailedAllocationEndsCleanly) {
    if (harness::env_or("ALLOC", nullptr) == nullptr)
        GTEST_SKIP() << "no failing allocator (ALLOC) in this build";
    ManagerPeer manager(
        {"echo:d", "media.player:android.media.IMediaPlayerService", "silent:@fail"});
    const Words cases[] = {
        {"list"},
        {"check", "echo"},
        {"check", "missing"},
        {"call", "echo", "1", "i32", "7", "s16", "text", "null", "intent", "action=A",
         "categories=a,b"},
        {"call", "echo", "1", "i32"},
        {"call", "silent", "1"},
        {"-x", "list"},
    };
    for (const Words &words : cases) {
        std::string report;
        harness::ChildResult clean = run_failing(words, manager.socket(), 0, &report);
        long total = 0;
        ASSERT_EQ(sscanf(report.c_str(), "allocations %ld", &total), 1)
            << describe(words) << ": no count from the allocator: " << report;
        ASSERT_GT(total, 0) << describe(words);
        ASSERT_NE(clean.code, 40) << describe(words) << "\n" << clean.err;
        int out_of_memory = 0;
        for (long n = 1; n <= total; ++n) {
            harness::ChildResult result = run_failing(words, manager.socket(), n, &report);
            std::string context = describe(words) + ", allocation " + std::to_string(n) + " of " +
                                  std::to_string(total) + " failing\n" + report;
            if (result.code == clean.code && result.out == clean.out && result.err == clean.err)
                continue;
            ++out_of_memory;
            EXPECT_EQ(result.code, 40) << context;
            // A message said before the failure stays; the failure's follows it.
            std::string said = before_message(result.err);
            EXPECT_EQ(result.err, said + kOutOfMemory) << context;
            EXPECT_TRUE(starts_with(clean.err, said)) << context;
            EXPECT_TRUE(starts_with(clean.out, result.out)) << context << "output:\n" << result.out;
        }
        EXPECT_GT(out_of_memory, 0) << describe(words) << ": no failed allocation was noticed";
        EXPECT_TRUE(manager.alive()) << describe(words);
    }
}

} // namespace
