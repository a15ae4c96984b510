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
        {"ondemand", GOVERNOR_ONDEMAND},
        {"ondemand_x", GOVERNOR_ONDEMAND},
        {"interactive", GOVERNOR_INTERACTIVE},
        {"interactiveplus", GOVERNOR_INTERACTIVE},
        {"", GOVERNOR_UNSUPPORTED},
        {"ondeman", GOVERNOR_UNSUPPORTED},
        {"interactiv", GOVERNOR_UNSUPPORTED},
        {"Ondemand", GOVERNOR_UNSUPPORTED},
        {"performance", GOVERNOR_UNSUPPORTED},
        {"schedutil", GOVERNOR_UNSUPPORTED},
    };
    for (const auto &c : cases)
        EXPECT_EQ(recognise_governor(c.name), c.kind) << '"' << c.name << '"';
}

TEST(GovernorNameTest, ErrorTextFitsItsBuffer) {
    char buf[kErrorTextSize];
    EXPECT_STREQ(describe_error(ENOENT, buf), "No such file or directory");
    const char *text = describe_error(-12345, buf);
    EXPECT_EQ(text, buf);
    EXPECT_LT(strlen(text), kErrorTextSize);
}

} // namespace
