// UTF-16 to printable 8-bit text for the "list" output, and the line writer
// that the listing is made in.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <binder/TextOutput.h>

#include <utils/String16.h>
#include <utils/String8.h>

#include "testing/plain_utf8.h"
#include "text_line.h"

namespace {

struct Case {
    const char *name;
    std::u16string units;
    const char *text;
};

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
        EXPECT_EQ(std::string(static_cast<const char *>(narrow), narrow.size()), c.text) << c.name;
    }
}

// Code points on each side of every encoding boundary, both ways: the names
// "list" prints arrive as UTF-16 and leave as UTF-8. An unpaired surrogate
// has no UTF-8 form, so it narrows to U+FFFD and is not decoded back.
TEST(NarrowTest, EncodingBoundaries) {
    const struct {
        const char *name;
        std::u16string units;
        std::string utf8;
        bool round_trip;
    } cases[] = {
        {"U+007F", u"\u007f", "\x7f", true},
        {"U+0080", u"\u0080", "\xc2\x80", true},
        {"U+07FF", u"\u07ff", "\xdf\xbf", true},
        {"U+0800", u"\u0800", "\xe0\xa0\x80", true},
        {"U+D7FF", u"\ud7ff", "\xed\x9f\xbf", true},
        {"U+E000", u"\ue000", "\xee\x80\x80", true},
        {"U+FFFF", u"\uffff", "\xef\xbf\xbf", true},
        {"U+10000", u"\xd800\xdc00", "\xf0\x90\x80\x80", true},
        {"U+10FFFF", u"\xdbff\xdfff", "\xf4\x8f\xbf\xbf", true},
        {"D800 DFFF", u"\xd800\xdfff", "\xf0\x90\x8f\xbf", true},
        {"DBFF DC00", u"\xdbff\xdc00", "\xf4\x8f\xb0\x80", true},
        {"D800 unpaired at the end", u"a\xd800", "a\xef\xbf\xbd", false},
        {"DBFF unpaired at the end", u"a\xdbff", "a\xef\xbf\xbd", false},
        {"DC00 unpaired",
         u"\xdc00"
         u"a",
         "\xef\xbf\xbd"
         "a",
         false},
        {"DFFF unpaired at the end", u"a\xdfff", "a\xef\xbf\xbd", false},
        {"low before high", u"\xdc00\xd800", "\xef\xbf\xbd\xef\xbf\xbd", false},
        {"DC00 DC00: two lows, no pair", u"\xdc00\xdc00", "\xef\xbf\xbd\xef\xbf\xbd", false},
        {"DC00 DFFF: two lows, no pair", u"\xdc00\xdfff", "\xef\xbf\xbd\xef\xbf\xbd", false},
    };
    for (const auto &c : cases) {
        android::String8 narrow =
            narrow_to_string8(android::String16(c.units.data(), c.units.size()));
        EXPECT_EQ(std::string(static_cast<const char *>(narrow), narrow.size()), c.utf8) << c.name;
        if (!c.round_trip) continue;
        android::String16 wide(c.utf8.c_str());
        EXPECT_EQ(std::u16string(static_cast<const char16_t *>(wide), wide.size()), c.units)
            << c.name;
    }
}

// A line longer than the room it is made in, with a four-byte character at
// each place around a block's end, after what the line already holds: it
// reaches the stream whole, in one piece.
TEST(NarrowTest, LongLinePrintsWhole) {
    struct Pieces : android::TextOutput {
        android::status_t print(const char *text, size_t length) override {
            pieces.emplace_back(text, length);
            return android::OK;
        }
        std::vector<std::string> pieces;
    };
    TextLine line; // one for every line, as the listing keeps it
    for (size_t before : {size_t{0}, size_t{62}, size_t{63}, size_t{64}, size_t{250}, size_t{255},
                          size_t{256}, size_t{1020}, size_t{1023}}) {
        for (size_t wide : {size_t{10}, size_t{600}}) {
            std::u16string units = std::u16string(before, u'a') + u"\xd83d\xde00" +
                                   std::u16string(wide, u'\u00e9') + u"\u20ac";
            std::string utf8 = "3\t" + std::string(before, 'a') + "\xf0\x9f\x98\x80";
            for (size_t i = 0; i < wide; ++i)
                utf8 += "\xc3\xa9";
            utf8 += "\xe2\x82\xac]\n";
            line.append("x", 1); // what the line before left
            line.clear();
            line.append_decimal(3);
            line.append("\t", 1);
            line.append_narrowed(android::String16(units.data(), units.size()));
            line.append("]\n", 2);
            Pieces out;
            EXPECT_EQ(line.print(out), android::OK);
            ASSERT_EQ(out.pieces.size(), 1u) << before << " units before the pair";
            EXPECT_EQ(out.pieces[0], utf8)
                << before << " units before the pair, " << wide << " wide";
        }
    }
}

} // namespace

namespace {

// The pieces a stream was handed.
struct Pieces : android::TextOutput {
    android::status_t print(const char *text, size_t length) override {
        pieces.emplace_back(text, length);
        return android::OK;
    }
    std::vector<std::string> pieces;
};

std::u16string repeated(const std::u16string &unit, size_t count) {
    std::u16string units;
    for (size_t i = 0; i < count; ++i)
        units += unit;
    return units;
}

// Text of each width of character, shorter and longer than a block of
// narrowed units, than the line's room and than the room's last quarter,
// through narrow_to_string8() and through a line that already holds some
// bytes: each is the plain conversion, whole and in one piece.
TEST(TextLineTest, LongTextOfEveryWidthNarrowsWhole) {
    const struct {
        const char *name;
        std::u16string unit;
    } widths[] = {
        {"ASCII", u"a"},
        {"two-byte", u"\u00e9"},
        {"three-byte", u"\u20ac"},
        {"four-byte", u"\xd83d\xde00"},
    };
    for (const auto &width : widths) {
        for (size_t count : {1, 63, 64, 65, 129, 255, 256, 257, 342, 700, 1025, 1500}) {
            const std::u16string units = repeated(width.unit, count);
            const android::String16 text(units.data(), units.size());
            const std::string expected = plain_utf8(units.data(), units.size());
            const std::string context = std::to_string(count) + " " + width.name;
            android::String8 narrow = narrow_to_string8(text);
            EXPECT_EQ(std::string(narrow, narrow.size()), expected) << context;
            for (size_t before : {0, 1, 640, 700, 767, 768, 1000, 1023, 1024}) {
                TextLine line;
                line.append(std::string(before, 'x').data(), before);
                line.append_narrowed(text);
                line.append("\n", 1);
                Pieces out;
                EXPECT_EQ(line.print(out), android::OK);
                ASSERT_EQ(out.pieces.size(), 1u) << context << " after " << before;
                EXPECT_EQ(out.pieces[0], std::string(before, 'x') + expected + "\n")
                    << context << " after " << before;
            }
        }
    }
}

// Bytes appended up to the room's edge, on to it and past it, in two pieces
// of each size around it: the line is the two pieces, in one piece.
TEST(TextLineTest, AppendsAtTheRoomsEdge) {
    for (size_t first : {1, 1020, 1021, 1022, 1023, 1024, 1025}) {
        for (size_t second : {1, 2, 3, 4, 5, 1024}) {
            std::string a(first, 'a'), b(second, 'b');
            TextLine line;
            line.append(a.data(), a.size());
            line.append(b.data(), b.size());
            Pieces out;
            EXPECT_EQ(line.print(out), android::OK);
            ASSERT_EQ(out.pieces.size(), 1u) << first << " + " << second;
            EXPECT_EQ(out.pieces[0], a + b) << first << " + " << second;
            android::String8 joined;
            line.append_to(&joined);
            EXPECT_EQ(std::string(joined, joined.size()), a + b) << first << " + " << second;
        }
    }
}

} // namespace
