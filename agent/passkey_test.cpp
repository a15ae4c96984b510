// The passkey's numeric form: the same numbers on every host as the
// device's 32-bit strtoul gives.

#include <errno.h>
#include <limits.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "passkey.h"

namespace {

struct PasskeyCase {
    const char *text;
    uint32_t number;
};

const PasskeyCase kCases[] = {
    {"123456", 123456u},
    {"000123", 123u},
    {"0", 0u},
    {"", 0u},
    {"abc", 0u},
    {"12ab34", 12u},
    {"  \t\n42", 42u},
    {"+42", 42u},
    {"-1", 4294967295u},
    {"-4294967295", 1u},
    {"-0", 0u},
    {"4294967295", 4294967295u},
    {"4294967296", 4294967295u},
    {"-4294967296", 4294967295u},
    {"18446744073709551616", 4294967295u},
    {"99999999999999999999999999999", 4294967295u},
    {"00000000000000000000004294967295", 4294967295u},
    {"0x1f", 0u},
    {"+-5", 0u},
    {"- 5", 0u},
    {"1 2", 1u},
};

TEST(PasskeyNumberTest, ReadsAsA32BitStrtoul) {
    for (const PasskeyCase &c : kCases)
        EXPECT_EQ(c.number, passkey_number(c.text)) << "text \"" << c.text << "\"";
}

// Where the C library's unsigned long has 32 bits (the device, and the
// armhf build here), the result must be strtoul's own.
TEST(PasskeyNumberTest, AgreesWithStrtoulWhereLongIs32Bits) {
    if (ULONG_MAX != UINT32_MAX) GTEST_SKIP() << "unsigned long has 64 bits on this host";
    for (const PasskeyCase &c : kCases)
        EXPECT_EQ(strtoul(c.text, nullptr, 10), passkey_number(c.text))
            << "text \"" << c.text << "\"";
}

} // namespace
