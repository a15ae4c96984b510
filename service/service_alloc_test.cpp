// The service program with one heap allocation failing: each allocation of a
// clean run in turn, once. The run either ends as the clean one did or with
// "service: Out of memory" and status 40, its output and earlier messages cut
// short but never altered; never status 0 with another result, never a
// signal. The real binary against the host service manager, with the
// failing allocator preloaded (fail_alloc.h).

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "fail_alloc.h"
#include "host_env.h"
#include "manager_peer.h"
#include "run_service.h"

namespace {

const char kOutOfMemory[] = "service: Out of memory\n";

// Runs the tool with the failing allocator preloaded: the `fail_at`-th
// allocation fails (none for 0). *report gets what the allocator reported.
harness::ChildResult run_failing(const Words &words, const char *socket, long fail_at,
                                 harness::AllocReport *report) {
    std::string path = harness::temporary_file("service_alloc");
    EXPECT_FALSE(path.empty());
    harness::AllocFailure failure;
    failure.at = fail_at;
    harness::ChildResult result = harness::run_child(
        harness::with_alloc_failure(service_options(words, socket), failure, path));
    if (!harness::read_alloc_report(path, report)) *report = harness::AllocReport();
    unlink(path.c_str());
    return result;
}

// The allocator's report as text, for a failure's context.
std::string report_text(const harness::AllocReport &report) {
    std::string text = "allocations " + std::to_string(report.allocations) + "\n";
    if (report.failed != 0) text += "failed " + std::to_string(report.failed) + "\n";
    for (const std::string &frame : report.failed_frames)
        text += frame + "\n";
    return text;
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

TEST(ServiceAllocTest, EachFailedAllocationEndsCleanly) {
    ASSERT_NE(harness::fail_alloc_path(), nullptr) << "no failing allocator (FAIL_ALLOC)";
    // A name of 1,100 bytes: its line outgrows the line writer's room and
    // goes on through a String8, whose growth fails as malloc's does.
    ManagerPeer manager({"echo:d", "media.player:android.media.IMediaPlayerService", "silent:@fail",
                         std::string(1100, 'n') + ":org.example.ILong"});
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
        harness::AllocReport report;
        harness::ChildResult clean = run_failing(words, manager.socket(), 0, &report);
        const long total = report.allocations;
        ASSERT_GE(total, 0) << describe(words) << ": no count from the allocator";
        ASSERT_GT(total, 0) << describe(words);
        ASSERT_NE(clean.code, 40) << describe(words) << "\n" << clean.err;
        int out_of_memory = 0;
        for (long n = 1; n <= total; ++n) {
            harness::ChildResult result = run_failing(words, manager.socket(), n, &report);
            std::string context = describe(words) + ", allocation " + std::to_string(n) + " of " +
                                  std::to_string(total) + " failing\n" + report_text(report);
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
