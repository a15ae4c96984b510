// How a parcel prints: a hex dump of its data, 16 bytes a row, each row with
// its offset, its little-endian words and its bytes as text.

#include <stdio.h>
#include <string.h>

#include <string>

#include <binder/Parcel.h>
#include <binder/TextOutput.h>

#include "byte_order.h"

namespace android {
namespace {

using binderwire::get_u32;

constexpr size_t kRowBytes = 16;
constexpr size_t kFullRowColumns = 4 * 8 + 3; // four words and the blanks between them

// One row of the dump, without its line end: offset, words, bytes as text.
std::string format_row(const uint8_t *bytes, size_t count, size_t offset) {
    char item[24];
    snprintf(item, sizeof(item), "  0x%08zx: ", offset);
    std::string row = item;
    size_t columns_start = row.size();
    for (size_t i = 0; i < count; i += 4) {
        if (i != 0) row += ' ';
        if (count - i >= 4) {
            snprintf(item, sizeof(item), "%08x", get_u32(bytes + i));
            row += item;
        } else {
            for (size_t j = i; j < count; ++j) {
                snprintf(item, sizeof(item), "%02x", bytes[j]);
                row += item;
            }
        }
    }
    row.append(kFullRowColumns - (row.size() - columns_start), ' ');
    row += " '";
    for (size_t i = 0; i < count; ++i)
        row += (bytes[i] >= 0x20 && bytes[i] <= 0x7e) ? static_cast<char>(bytes[i]) : '.';
    row += '\'';
    return row;
}

} // namespace

void Parcel::print(TextOutput &to, uint32_t /*flags*/) const {
    if (data_.empty()) {
        to << "Parcel(NULL)";
        return;
    }
    std::string text = "Parcel(";
    for (size_t offset = 0; offset < data_.size(); offset += kRowBytes) {
        size_t count = data_.size() - offset < kRowBytes ? data_.size() - offset : kRowBytes;
        text += '\n';
        text += format_row(&data_[offset], count, offset);
    }
    text += ')';
    to.print(text.data(), text.size());
}

} // namespace android
