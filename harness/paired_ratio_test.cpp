// The paired ratio against hand-computed rounds: which rounds pair, and the
// median and quartiles taken at the nearest rank, halves rounded up.

#include <gtest/gtest.h>

#include <vector>

#include "paired_ratio.h"

namespace {

struct RatioCase {
    const char *name;
    std::vector<double> a, b;
    double median, low, high;
};

TEST(PairedRatioTest, MedianAndMiddleHalfOfTheRounds) {
    const RatioCase cases[] = {
        {"one round", {3}, {2}, 1.5, 1.5, 1.5},
        // Ranks 0.25, 0.5, 0.75 of 1: the median and the high quartile round up.
        {"two rounds", {1, 4}, {1, 2}, 2, 1, 2},
        {"three rounds", {10, 20, 30}, {5, 10, 10}, 2, 2, 3},
        // Ranks 0.75, 1.5, 2.25 of 3 round to 1, 2, 2.
        {"four rounds, given unsorted", {9, 1, 4, 2}, {1, 1, 1, 1}, 4, 2, 4},
        {"five rounds", {1, 2, 3, 4, 5}, {1, 1, 1, 1, 1}, 3, 2, 4},
        // Ranks 1.25, 2.5, 3.75 of 5 round to 1, 3, 4.
        {"six rounds", {6, 5, 4, 3, 2, 1}, {1, 1, 1, 1, 1, 1}, 4, 2, 5},
        {"rounds without a time on b left out", {1, 2, 3}, {0, 1, -1}, 2, 2, 2},
        {"only the rounds both measured", {4, 6, 8}, {2, 3}, 2, 2, 2},
        {"no round", {}, {}, 0, 0, 0},
        {"no round with a time on b", {1, 2}, {0, 0}, 0, 0, 0},
    };
    for (const RatioCase &c : cases) {
        harness::PairedRatio ratio = harness::paired_ratio(c.a, c.b);
        EXPECT_DOUBLE_EQ(ratio.median, c.median) << c.name;
        EXPECT_DOUBLE_EQ(ratio.low, c.low) << c.name;
        EXPECT_DOUBLE_EQ(ratio.high, c.high) << c.name;
    }
}

TEST(PairedRatioTest, Text) {
    EXPECT_EQ(harness::ratio_text({1.0324, 1.0196, 1.0414}), "1.032 (middle half 1.020-1.041)");
}

} // namespace
