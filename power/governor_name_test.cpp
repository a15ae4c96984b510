// Governor recognition by name prefix and the cut error text: pure functions,
// no cpufreq tree needed, so this runs on a device as it runs here.

#include <errno.h>
#include <string.h>

#include <gtest/gtest.h>

#include "governor.h"

namespace {

TEST(GovernorNameTest, RecognisesByPrefix) {
    const struct {
        const char *name;
        GovernorKind kind;
    } cases[] = {
        {"ondemand", GovernorKind::kOndemand},
        {"ondemand_x", GovernorKind::kOndemand},
        {"interactive", GovernorKind::kInteractive},
        {"interactiveplus", GovernorKind::kInteractive},
        {"", GovernorKind::kUnsupported},
        {"ondeman", GovernorKind::kUnsupported},
        {"interactiv", GovernorKind::kUnsupported},
        {"Ondemand", GovernorKind::kUnsupported},
        {"performance", GovernorKind::kUnsupported},
        {"schedutil", GovernorKind::kUnsupported},
    };
    for (const auto &c : cases)
        EXPECT_EQ(recognise_governor(c.name), c.kind) << '"' << c.name << '"';
}

// The text is the C library's, in the caller's buffer and cut to fit it;
// an unknown number is named in it.
TEST(GovernorNameTest, ErrorTextFitsItsBuffer) {
    const struct {
        int err;
        const char *text;  // the exact text, or null
        const char *holds; // a part the text holds, or null
    } cases[] = {
        {ENOENT, "No such file or directory", nullptr},
        {-12345, nullptr, "-12345"},
        {123456, nullptr, "123456"},
    };
    for (const auto &c : cases) {
        char buf[kErrorTextSize];
        const char *text = describe_error(c.err, buf);
        EXPECT_EQ(text, buf) << c.err;
        EXPECT_LT(strlen(text), kErrorTextSize) << c.err;
        if (c.text != nullptr) {
            EXPECT_STREQ(text, c.text) << c.err;
        }
        if (c.holds != nullptr) {
            EXPECT_NE(strstr(text, c.holds), nullptr) << c.err << ": " << text;
        }
    }
}

} // namespace
