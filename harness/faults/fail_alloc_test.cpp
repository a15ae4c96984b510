// The failing allocator against a probe that makes a known number of
// allocations: exactly the ones asked for fail, once, in a row, for good,
// or in shortages of their own with memory back between them; the report
// names the first failure and counts every allocation; armed by a file,
// only the allocations after it is made count.

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fail_alloc.h"
#include "host_env.h"

namespace {

constexpr int kAllocations = 12;

struct ProbeCase {
    const char *name;
    harness::AllocFailure failure;
    const char *outcomes; // the probe's allocations, 1 got memory, 0 did not
    long first_failed;
    long counted = kAllocations;
    int arm_after = -1; // the probe makes the arming file after this many
};

ProbeCase make(const char *name, long at, long count, std::vector<long> then_at,
               const char *outcomes, long first_failed) {
    ProbeCase c{name, {}, outcomes, first_failed};
    c.failure.at = at;
    c.failure.count = count;
    c.failure.then_at = std::move(then_at);
    return c;
}

ProbeCase armed(ProbeCase c, int after) {
    c.arm_after = after;
    c.counted = kAllocations - after;
    return c;
}

TEST(FailAllocTest, FailsExactlyWhatIsAsked) {
    ASSERT_NE(nullptr, harness::fail_alloc_path());
    const ProbeCase cases[] = {
        make("none", 0, 1, {}, "111111111111", 0),
        make("the fifth once", 5, 1, {}, "111101111111", 5),
        make("three from the fifth", 5, 3, {}, "111100011111", 5),
        make("for good from the fifth", 5, harness::kLasting, {}, "111100000000", 5),
        make("the first and the last", 1, 1, {12}, "011111111110", 1),
        make("two shortages of two", 3, 2, {9}, "110011110011", 3),
        make("past the end", 13, 1, {}, "111111111111", 0),
        armed(make("two from the first once armed", 1, 2, {}, "111111001111", 1), 6),
    };
    for (const ProbeCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string report_path = harness::temporary_file("fail-alloc-report-");
        ASSERT_FALSE(report_path.empty());
        harness::ChildOptions probe;
        probe.argv = {harness::env_or("ALLOC_PROBE_BIN", "alloc_probe"),
                      std::to_string(kAllocations)};
        harness::AllocFailure failure = c.failure;
        if (c.arm_after >= 0) {
            failure.armed_by = report_path + ".armed";
            probe.argv.push_back(std::to_string(c.arm_after));
            probe.argv.push_back(failure.armed_by);
        }
        harness::ChildResult result =
            harness::run_child(harness::with_alloc_failure(probe, failure, report_path));
        if (c.arm_after >= 0) unlink(failure.armed_by.c_str());
        harness::AllocReport report;
        EXPECT_TRUE(harness::read_alloc_report(report_path, &report));
        unlink(report_path.c_str());
        EXPECT_EQ(0, result.code);
        EXPECT_EQ(c.outcomes, result.out);
        EXPECT_EQ(c.first_failed, report.failed);
        EXPECT_EQ(c.counted, report.allocations);
    }
}

} // namespace
