// Fuzzes the line writer against a plain reference: the input is a list of
// steps (append bytes, append narrowed UTF-16 units, append a number, print
// the line and start another), each line as printed compared with the same
// steps done the plain way (plain_utf8.h), and with narrow_to_string8() of
// each text. Sizes come from the input, half of them from a table of the
// room's and the blocks' edges.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <binder/TextOutput.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include "../testing/plain_utf8.h"
#include "../text_line.h"

namespace {

struct Input {
    const uint8_t *data;
    size_t size;
    size_t at = 0;

    bool more() const { return at < size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    // A size: one of the edges of the line's room and of a block, or any
    // below 1,100.
    size_t length() {
        static const size_t kEdges[] = {0,   1,   2,   3,   4,    63,   64,   65,   255,
                                        256, 257, 767, 768, 1021, 1022, 1023, 1024, 1025};
        uint8_t pick = byte();
        if (pick < 2 * sizeof(kEdges) / sizeof(kEdges[0])) return kEdges[pick / 2];
        return (pick * 256u + byte()) % 1100;
    }
};

struct Printed : android::TextOutput {
    android::status_t print(const char *text, size_t length) override {
        pieces.emplace_back(text, length);
        return android::OK;
    }
    std::vector<std::string> pieces;
};

void check_line(TextLine *line, std::string *expected) {
    Printed out;
    if (line->print(out) != android::OK || out.pieces.size() != 1 || out.pieces[0] != *expected)
        abort();
    line->clear();
    expected->clear();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in{data, size};
    TextLine line;
    std::string expected;
    while (in.more()) {
        switch (in.byte() % 4) {
        case 0: { // bytes
            std::string bytes(in.length(), static_cast<char>('a' + in.byte() % 26));
            line.append(bytes.data(), bytes.size());
            expected += bytes;
            break;
        }
        case 1: { // UTF-16 units, from the input
            std::u16string units(in.length(), u'\0');
            for (char16_t &unit : units)
                unit = static_cast<char16_t>(in.byte() << 8 | in.byte());
            android::String16 text(units.data(), units.size());
            line.append_narrowed(text);
            std::string plain = plain_utf8(units.data(), units.size());
            expected += plain;
            android::String8 narrow = narrow_to_string8(text);
            if (std::string(narrow, narrow.size()) != plain) abort();
            break;
        }
        case 2: { // a number
            unsigned int value = in.byte() * 16777216u + in.byte() * 65536u + in.byte() * 256u;
            line.append_decimal(value);
            expected += std::to_string(value);
            break;
        }
        default: check_line(&line, &expected); break;
        }
    }
    check_line(&line, &expected);
    return 0;
}
