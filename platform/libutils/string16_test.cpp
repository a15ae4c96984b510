// UTF-8 to UTF-16 in android::String16: valid sequences, surrogate pairs, and
// one U+FFFD for each byte outside a valid sequence.

#include <gtest/gtest.h>

#include <string>

#include <utils/String16.h>

namespace {

// Runs each table row through the UTF-8 constructor and compares units, length and the trailing 0
// with the expected UTF-16, so a new case needs just a new row. A separate test covers a null
// pointer.
struct Case {
    const char *name;
    const char *utf8;
    std::u16string units;
};

// A failed sequence gives up one byte at a time: in "\xe2\x82z" the lead wants three bytes but z
// is no continuation, so e2 and then 82 each become U+FFFD and z survives. A hex escape runs on
// through hex digits, so the letter after one must not be a to f.
const Case kCases[] = {
    {"empty", "", u""},
    {"ascii", "svc.a", u"svc.a"},
    {"two bytes", "caf\xc3\xa9", u"caf\u00e9"},
    {"three bytes", "\xe2\x82\xac", u"\u20ac"},
    {"four bytes become a pair", "\xf0\x9f\x98\x80", u"\xd83d\xde00"},
    {"highest code point", "\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},
    {"lone continuation byte", "a\x80z", u"a\ufffdz"},
    {"truncated sequence, each byte", "\xe2\x82z", u"\ufffd\ufffdz"},
    {"truncated at the end", "a\xf0\x9f\x98", u"a\ufffd\ufffd\ufffd"},
    {"overlong two bytes", "\xc0\xaf", u"\ufffd\ufffd"},
    {"overlong three bytes", "\xe0\x80\xaf", u"\ufffd\ufffd\ufffd"},
    {"encoded surrogate", "\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},
    {"above U+10FFFF", "\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},
    {"byte 0xff", "\xff", u"\ufffd"},
};

TEST(String16Test, DecodesUtf8) {
    for (const Case &c : kCases) {
        android::String16 text(c.utf8);
        std::u16string got(static_cast<const char16_t *>(text), text.size());
        EXPECT_EQ(got, c.units) << c.name;
        EXPECT_EQ(static_cast<const char16_t *>(text)[text.size()], u'\0') << c.name;
    }
}

TEST(String16Test, NullTextIsEmpty) {
    EXPECT_EQ(android::String16(static_cast<const char *>(nullptr)).size(), 0u);
}

} // namespace
