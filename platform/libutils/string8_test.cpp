// android::String8's growth: appends that end one byte before its room is
// full, that fill it with the trailing 0, and that need one byte more, each
// kept whole with the 0 after it. The ASan build sees a write past the room.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <utils/String8.h>

namespace {

constexpr int kClear = -1;

struct GrowthCase {
    const char *name;
    std::vector<int> steps; // lengths appended in turn, or kClear
};

// The first append of n bytes makes room for 2 * (n + 1): 4 for 1 byte, 8
// for 3, 32 for 15, 202 for 100.
const GrowthCase kCases[] = {
    {"one byte", {1}},
    {"room full with the 0", {1, 2}},
    {"one byte over the room", {1, 3}},
    {"a byte more once full", {1, 2, 1}},
    {"one byte short of full", {3, 3}},
    {"3 then full", {3, 4}},
    {"3 then one over", {3, 5}},
    {"15 then full", {15, 16}},
    {"15 then one over", {15, 17}},
    {"15 then full, then one at a time", {15, 16, 1, 1, 1}},
    {"100 then full", {100, 101}},
    {"100 then one over", {100, 102}},
    {"one byte at a time", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
    {"cleared, room kept, then full", {3, kClear, 7}},
    {"cleared, then one over", {3, kClear, 8}},
    {"cleared, then full, then a byte", {15, kClear, 31, 1}},
};

TEST(String8Test, GrowsWithRoomForItsTrailingZero) {
    for (const GrowthCase &c : kCases) {
        android::String8 text;
        std::string expected;
        char fill = 'a';
        for (int step : c.steps) {
            if (step == kClear) {
                text.clear();
                expected.clear();
            } else {
                const std::string piece(static_cast<size_t>(step), fill++);
                ASSERT_EQ(text.append(piece.data(), piece.size()), android::OK) << c.name;
                expected += piece;
            }
            const char *bytes = text;
            ASSERT_EQ(std::string(bytes, text.size()), expected) << c.name;
            EXPECT_EQ(bytes[text.size()], '\0') << c.name;
        }
    }
}

} // namespace
