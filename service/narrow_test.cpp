// UTF-16 to printable 8-bit text for the "list" output.

#include <gtest/gtest.h>

#include <string>

#include <utils/String16.h>
#include <utils/String8.h>

#include "narrow.h"

namespace {

// Runs a table of UTF-16 inputs through narrow_to_string8() and compares the bytes that come back
// with the expected UTF-8.
struct Case {
    const char *name;
    // A counted string, so that a 0 unit inside it reaches the conversion.
    std::u16string units;
    const char *text;
};

// For the surrogate pair, 0x10000 + (0x3d << 10) + 0x200 gives 0x1f600, which takes four bytes.
const Case kCases[] = {
    {"empty", u"", ""},
    {"ascii", u"android.os.IServiceManager", "android.os.IServiceManager"},
    {"0 unit dropped", std::u16string(u"a\0b", 3), "ab"},
    {"two-byte character", u"caf\u00e9", "caf\xc3\xa9"},
    {"three-byte character", u"\u20ac", "\xe2\x82\xac"},
    {"surrogate pair", u"\xd83d\xde00", "\xf0\x9f\x98\x80"},
    {"lone high surrogate", u"a\xd83d", "a\xef\xbf\xbd"},
    {"lone low surrogate", u"\xde00z", "\xef\xbf\xbdz"},
    {"high surrogate before a letter", u"\xd83dz", "\xef\xbf\xbdz"},
    {"two high surrogates then a low", u"\xd83d\xd83d\xde00", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
    {"unit 0x80", u"\u0080", "\xc2\x80"},
    {"unit 0xffff", u"\uffff", "\xef\xbf\xbf"},
};

TEST(NarrowTest, ConvertsUnitsToUtf8) {
    for (const Case &c : kCases) {
        android::String16 text(c.units.data(), c.units.size());
        android::String8 narrow = narrow_to_string8(text);
        // Built with the explicit size: a 0 byte left in the result makes the comparison fail
        // instead of cutting it short.
        EXPECT_EQ(std::string(static_cast<const char *>(narrow), narrow.size()), c.text) << c.name;
    }
}

} // namespace
