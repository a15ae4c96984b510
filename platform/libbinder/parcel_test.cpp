// The parcel's bytes as written, reading them back with no read past the
// data, the printed dump, and the objects it holds with their references.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <binder/TextOutput.h>

using android::Parcel;
using android::String16;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const Parcel &parcel) {
    return Bytes(parcel.data(), parcel.data() + parcel.dataSize());
}

Parcel parcel_of(const Bytes &bytes) {
    Parcel parcel;
    parcel.setData(bytes.data(), bytes.size());
    return parcel;
}

class StringOutput : public android::TextOutput {
public:
    android::status_t print(const char *text, size_t length) override {
        pieces.emplace_back(text, length);
        return android::OK;
    }
    std::string all() const {
        std::string joined;
        for (const std::string &piece : pieces)
            joined += piece;
        return joined;
    }
    std::vector<std::string> pieces;
};

std::string printed(const Bytes &bytes) {
    StringOutput out;
    parcel_of(bytes).print(out, 0);
    return out.all();
}

// A parcel keeps its first bytes in itself and moves to the heap as it
// grows: its data stay whole across the move, and in a copy or a moved
// parcel of either kind; what is read back is what was written.
TEST(ParcelTest, DataOutgrowTheirInlineRoom) {
    for (int words : {3, 32, 33, 100}) {
        Parcel parcel;
        Bytes expected;
        for (int i = 0; i < words; ++i) {
            parcel.writeInt32(i * 0x01010101);
            for (int b = 0; b < 4; ++b)
                expected.push_back(static_cast<uint8_t>(i));
        }
        ASSERT_EQ(bytes_of(parcel), expected) << words << " words";
        Parcel copy(parcel);
        Parcel moved(std::move(parcel));
        EXPECT_EQ(bytes_of(copy), expected) << words << " words, copied";
        EXPECT_EQ(bytes_of(moved), expected) << words << " words, moved";
        EXPECT_EQ(parcel.dataSize(), 0u)
            << words << " words, moved from"; // NOLINT(bugprone-use-after-move)
        copy = moved;
        parcel = std::move(copy);
        EXPECT_EQ(bytes_of(parcel), expected) << words << " words, assigned";
        moved.setData(moved.data() + 4, moved.dataSize() - 4); // its own bytes, shifted
        EXPECT_EQ(bytes_of(moved), Bytes(expected.begin() + 4, expected.end()))
            << words << " words, set from themselves";
        EXPECT_EQ(moved.readInt32(), words > 1 ? 0x01010101 : 0) << words << " words";
    }
}

TEST(ParcelTest, WritesItemsAlignedAndPadded) {
    Parcel parcel;
    parcel.writeInt32(-2);
    parcel.writeString16(String16("ab"));
    parcel.writeString16(String16("abc"));
    parcel.writeString16(String16(""));
    parcel.writeInterfaceToken(String16("d"));
    parcel.writeStrongBinder(nullptr);
    Bytes expected = {0xfe, 0xff, 0xff, 0xff,                               // -2
                      2,    0,    0,    0,    'a', 0, 'b', 0, 0,   0, 0, 0, // "ab", 0 unit, padding
                      3,    0,    0,    0,    'a', 0, 'b', 0, 'c', 0, 0, 0, // "abc", 0 unit
                      0,    0,    0,    0,    0,   0, 0,   0,               // "", 0 unit, padding
                      0,    0,    0,    0,    1,   0, 0,   0, 'd', 0, 0, 0, // policy word, "d"
                      0x85, 0x2a, 0x62, 0x73, 0,   0, 0,   0, 0,   0, 0, 0, // null binder
                      0,    0,    0,    0,    0,   0, 0,   0, 0,   0, 0, 0};
    EXPECT_EQ(bytes_of(parcel), expected);
}

TEST(ParcelTest, WritesUnitsLittleEndian) {
    Parcel parcel;
    parcel.writeString16(String16("\xe2\x82\xac"));
    EXPECT_EQ(bytes_of(parcel), (Bytes{1, 0, 0, 0, 0xac, 0x20, 0, 0}));
}

TEST(ParcelTest, ReadsBackWhatItWrote) {
    Parcel parcel;
    parcel.writeInt32(7);
    parcel.writeString16(String16("name"));
    parcel.writeInt32(-1);
    parcel.setDataPosition(0);
    EXPECT_EQ(parcel.readInt32(), 7);
    EXPECT_EQ(parcel.readString16(), String16("name"));
    EXPECT_EQ(parcel.readString16(), String16()); // the -1 length
    EXPECT_EQ(parcel.dataPosition(), parcel.dataSize());
    EXPECT_EQ(parcel.readInt32(), 0);
}

struct BadString {
    const char *name;
    Bytes bytes;
};

// Strings that do not fit give an empty string and leave the position inside the data.
TEST(ParcelTest, MalformedStringsReadEmpty) {
    const BadString cases[] = {
        {"no length", {1, 0}},
        {"units past the end", {3, 0, 0, 0, 'a', 0, 'b', 0}},
        {"no room for the 0 unit", {2, 0, 0, 0, 'a', 0, 'b', 0}},
        {"negative length", {0xfe, 0xff, 0xff, 0xff, 0, 0, 0, 0}},
        {"length that wraps a 32-bit size", {0xff, 0xff, 0xff, 0x7f, 'a', 0, 0, 0}},
        {"length 0x80000000 units", {0x00, 0x00, 0x00, 0x80, 'a', 0, 0, 0}},
    };
    for (const BadString &c : cases) {
        Parcel parcel = parcel_of(c.bytes);
        String16 text(u"x", 1);
        EXPECT_NE(parcel.readString16(&text), android::OK) << c.name;
        EXPECT_EQ(parcel.readString16(), String16()) << c.name;
        EXPECT_LE(parcel.dataPosition(), parcel.dataSize()) << c.name;
    }
}

TEST(ParcelTest, StringWithoutTrailingPaddingReads) {
    Parcel parcel = parcel_of({1, 0, 0, 0, 'a', 0, 0, 0});
    EXPECT_EQ(parcel.readString16(), String16("a"));
    parcel = parcel_of({1, 0, 0, 0, 'a', 0, 0});
    EXPECT_EQ(parcel.readString16(), String16()); // the 0 unit is cut short
}

// Reads that meet a tail of 1 to 3 bytes, or a position set past the end,
// read nothing past the data: 0 and the empty string.
TEST(ParcelTest, ShortTailsReadNothing) {
    const struct {
        const char *name;
        Bytes bytes;
        size_t position;
    } cases[] = {
        {"1 byte", {7}, 0},
        {"2 bytes", {7, 7}, 0},
        {"3 bytes", {7, 7, 7}, 0},
        {"3 bytes after a word", {1, 0, 0, 0, 7, 7, 7}, 4},
        {"length and half a unit", {1, 0, 0, 0, 'a'}, 0},
        {"length and one unit, no 0 unit", {1, 0, 0, 0, 'a', 0}, 0},
        {"position past the end", {1, 0, 0, 0, 'a', 0, 0, 0}, 100},
        {"position at the end", {1, 0, 0, 0}, 4},
    };
    for (const auto &c : cases) {
        Parcel parcel = parcel_of(c.bytes);
        parcel.setDataPosition(c.position);
        size_t start = parcel.dataPosition();
        EXPECT_LE(start, parcel.dataSize()) << c.name;
        int32_t value = 5;
        if (parcel.dataSize() - start < 4) {
            EXPECT_NE(parcel.readInt32(&value), android::OK) << c.name;
            EXPECT_EQ(parcel.readInt32(), 0) << c.name;
        }
        parcel.setDataPosition(c.position);
        EXPECT_EQ(parcel.readString16(), String16()) << c.name;
        EXPECT_LE(parcel.dataPosition(), parcel.dataSize()) << c.name;
    }
}

// The parcel that *from moves to, by the move assignment or the move
// constructor.
class MovedParcel {
public:
    MovedParcel(Parcel *from, bool assign) {
        if (assign)
            assigned_ = std::move(*from);
        else
            constructed_.reset(new Parcel(std::move(*from)));
    }
    const Parcel &parcel() const { return constructed_ ? *constructed_ : assigned_; }

private:
    Parcel assigned_;
    std::unique_ptr<Parcel> constructed_;
};

// At the end of the data where a parcel stands, and with the position then
// set past it, every kind of read fails and leaves the position at the end.
::testing::AssertionResult reads_nothing_at_end(const Parcel &parcel) {
    for (int past : {-1, 0, 1, 4, 100}) {
        if (past >= 0) parcel.setDataPosition(parcel.dataSize() + static_cast<size_t>(past));
        const std::string where =
            past < 0 ? "as it stands" : std::to_string(past) + " past the end";
        int32_t value = 5;
        String16 text(u"x", 1);
        android::sp<android::IBinder> binder;
        const android::status_t statuses[] = {parcel.readInt32(&value), parcel.readString16(&text),
                                              parcel.readStrongBinder(&binder)};
        for (android::status_t status : statuses)
            if (status == android::OK)
                return ::testing::AssertionFailure() << where << ": a read succeeded";
        if (parcel.dataPosition() != parcel.dataSize() || parcel.dataAvail() != 0)
            return ::testing::AssertionFailure()
                   << where << ": position " << parcel.dataPosition() << " of " << parcel.dataSize()
                   << ", " << parcel.dataAvail() << " bytes left";
    }
    return ::testing::AssertionSuccess();
}

// A parcel read partway and then moved: the parcel moved to reads on where
// it was; the one moved from reads from its start once it is filled again,
// whether its new data are shorter or longer than what it had read, and
// nothing past their end.
TEST(ParcelTest, MovedFromParcelReadsItsNewDataFromTheStart) {
    const struct {
        int words, read, refill;
    } cases[] = {
        {3, 2, 1},    // inline data; the new data end before the old position
        {3, 3, 2},    // read to the end
        {3, 1, 3},    // the new data reach past the old position
        {40, 35, 2},  // heap data; new data inline
        {40, 10, 40}, // new data on the heap
        {40, 0, 1},   // nothing read
    };
    for (const auto &c : cases) {
        for (bool assign : {false, true}) {
            const std::string context = std::to_string(c.words) + " words, " +
                                        std::to_string(c.read) + " read, " +
                                        (assign ? "assigned" : "constructed");
            Parcel parcel;
            for (int i = 0; i < c.words; ++i)
                parcel.writeInt32(0x100 + i);
            for (int i = 0; i < c.read; ++i)
                parcel.readInt32();
            const MovedParcel moved_to(&parcel, assign);
            const Parcel &moved = moved_to.parcel();
            EXPECT_EQ(moved.dataPosition(), static_cast<size_t>(c.read) * 4) << context;
            EXPECT_EQ(moved.readInt32(), c.read < c.words ? 0x100 + c.read : 0) << context;
            // Its position as it was left: setting one would hide a stale one.
            EXPECT_EQ(parcel.dataPosition(), 0u) << context << ", moved from";
            EXPECT_EQ(parcel.dataAvail(), 0u) << context << ", moved from";
            EXPECT_EQ(parcel.readInt32(), 0) << context << ", moved from";
            for (int i = 0; i < c.refill; ++i)
                parcel.writeInt32(0x200 + i);
            for (int i = 0; i < c.refill; ++i)
                EXPECT_EQ(parcel.readInt32(), 0x200 + i) << context << ", refilled, word " << i;
            EXPECT_TRUE(reads_nothing_at_end(parcel)) << context << ", refilled";
        }
    }
}

struct PrintCase {
    const char *name;
    Bytes bytes;
    const char *text;
};

TEST(ParcelTest, Prints) {
    const PrintCase cases[] = {
        {"empty", {}, "Parcel(NULL)"},
        {"two words",
         {1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff},
         "Parcel(\n  0x00000000: 00000001 ffffffff                   '........')"},
        {"trailing bytes",
         {1, 0, 0, 0, 0x41, 0x42},
         "Parcel(\n  0x00000000: 00000001 4142                       '....AB')"},
        {"one byte", {0x7e}, "Parcel(\n  0x00000000: 7e                                  '~')"},
        {"full row and a bit",
         {'a', 'b', 'c', 'd', 0, 0, 0, 0, 0x20, 0x7f, 0x1f, 0x80, 1, 2, 3, 4, 5},
         "Parcel(\n  0x00000000: 64636261 00000000 801f7f20 04030201 'abcd.... .......'"
         "\n  0x00000010: 05                                  '.')"},
    };
    for (const PrintCase &c : cases)
        EXPECT_EQ(printed(c.bytes), c.text) << c.name;
}

TEST(ParcelTest, PrintsThirtyTwoBytesAsTwoRows) {
    Bytes bytes(32, 0);
    bytes[16] = 'Z';
    EXPECT_EQ(printed(bytes), "Parcel(\n  0x00000000: 00000000 00000000 00000000 00000000 "
                              "'................'\n  0x00000010: 0000005a 00000000 00000000 "
                              "00000000 'Z...............')");
}

TEST(ParcelTest, NonNullBinderIsRefused) {
    class Local : public android::IBinder {
        android::status_t transact(uint32_t, const Parcel &, Parcel *, uint32_t) override {
            return android::OK;
        }
    };
    Parcel parcel;
    EXPECT_EQ(parcel.writeStrongBinder(new Local()), android::BAD_VALUE);
    EXPECT_EQ(parcel.dataSize(), 0u);
}

} // namespace

namespace {

// A reference that counts how many of its kind are alive, so that what a
// parcel holds can be seen.
class CountedBinder : public android::IBinder {
public:
    CountedBinder() { ++alive; }
    ~CountedBinder() override { --alive; }
    android::status_t transact(uint32_t, const Parcel &, Parcel *, uint32_t) override {
        return android::OK;
    }
    static int alive;
};
int CountedBinder::alive = 0;

// Whether `parcel` holds the objects at `offsets` with `binders`: their
// count, each offset, and the reference read at each.
::testing::AssertionResult
holds_objects(const Parcel &parcel, const std::vector<size_t> &offsets,
              const std::vector<android::sp<android::IBinder>> &binders) {
    if (parcel.objectsCount() != offsets.size())
        return ::testing::AssertionFailure() << parcel.objectsCount() << " objects";
    for (size_t i = 0; i < offsets.size(); ++i) {
        if (parcel.objects()[i] != offsets[i])
            return ::testing::AssertionFailure()
                   << "object " << i << " at " << parcel.objects()[i] << ", not " << offsets[i];
        parcel.setDataPosition(offsets[i]);
        if (parcel.readStrongBinder().get() != binders[i].get())
            return ::testing::AssertionFailure() << "object " << i << ": another reference";
    }
    return ::testing::AssertionSuccess();
}

// One, two and three objects: each at its offset with its own reference, in
// the parcel, its copy and the parcel it moved to; the parcel moved from
// holds none, and none is held once each parcel is cleared or given new
// data.
TEST(ParcelObjectsTest, EachObjectKeepsItsOffsetAndReference) {
    for (size_t count : {1, 2, 3}) {
        const std::string context = std::to_string(count) + " objects";
        {
            std::vector<size_t> offsets;
            std::vector<android::sp<android::IBinder>> binders;
            for (size_t i = 0; i < count; ++i) {
                offsets.push_back(4 + 28 * i);
                binders.push_back(new CountedBinder());
            }
            const Bytes data(4 + 28 * count, 0);
            Parcel parcel;
            ASSERT_EQ(parcel.setDataWithObjects(data.data(), data.size(), offsets, binders),
                      android::OK)
                << context;
            EXPECT_TRUE(holds_objects(parcel, offsets, binders)) << context;
            Parcel copy(parcel);
            EXPECT_TRUE(holds_objects(copy, offsets, binders)) << context << ", copied";
            Parcel moved(std::move(parcel));
            EXPECT_TRUE(holds_objects(moved, offsets, binders)) << context << ", moved";
            // NOLINTNEXTLINE(bugprone-use-after-move): a moved-from parcel is empty
            EXPECT_EQ(parcel.objectsCount(), 0u) << context << ", moved from";
            Parcel assigned;
            assigned = copy;
            EXPECT_TRUE(holds_objects(assigned, offsets, binders)) << context << ", assigned";
            binders.clear();
            EXPECT_EQ(CountedBinder::alive, static_cast<int>(count)) << context;
            copy.setData(data.data(), data.size());
            moved.freeData();
            assigned.setDataWithObjects(data.data(), data.size(), nullptr, nullptr, 0);
            EXPECT_EQ(copy.objectsCount() + moved.objectsCount() + assigned.objectsCount(), 0u);
            EXPECT_EQ(CountedBinder::alive, 0) << context << ": held after the parcels let go";
        }
        EXPECT_EQ(CountedBinder::alive, 0) << context;
    }
}

// A parcel moved from, its bytes inline or on the heap, is empty and takes
// new data as a new parcel does: more than its inline room, with no object.
TEST(ParcelObjectsTest, MovedFromParcelTakesNewData) {
    for (int words : {3, 33, 100}) {
        for (bool assign : {false, true}) {
            Parcel parcel;
            for (int i = 0; i < words; ++i)
                parcel.writeInt32(i + 1);
            const MovedParcel moved_to(&parcel, assign);
            const Parcel &moved = moved_to.parcel();
            Bytes expected;
            for (int i = 0; i < 64; ++i) { // 256 bytes, never 0
                // NOLINTNEXTLINE(bugprone-use-after-move): a moved-from parcel is empty
                parcel.writeInt32(0x01020304 + i);
                const uint8_t word[] = {static_cast<uint8_t>(4 + i), 3, 2, 1};
                expected.insert(expected.end(), word, word + 4);
            }
            const std::string context =
                std::to_string(words) + " words, " + (assign ? "assigned" : "constructed");
            EXPECT_EQ(bytes_of(parcel), expected) << context;
            EXPECT_EQ(parcel.objectsCount(), 0u) << context;
            EXPECT_EQ(moved.dataSize(), static_cast<size_t>(words) * 4) << context;
        }
    }
}

} // namespace
