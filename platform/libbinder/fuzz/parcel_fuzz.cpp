// Fuzzes reading a parcel from arbitrary bytes and printing it: no read may
// leave the data, and the dump has one row for each 16 bytes.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include <binder/Parcel.h>
#include <binder/TextOutput.h>

namespace {

class CountingOutput : public android::TextOutput {
public:
    android::status_t print(const char *text, size_t length) override {
        last = length > 0 ? text[length - 1] : last;
        for (size_t i = 0; i < length; ++i)
            rows += text[i] == '\n';
        total += length;
        return android::OK;
    }
    size_t rows = 0, total = 0;
    char last = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    android::Parcel parcel;
    parcel.setData(data, size);
    // Each byte picks the next read, so the reads fall at every alignment.
    for (size_t i = 0; i < size; ++i) {
        if (data[i] & 1)
            parcel.readInt32();
        else
            parcel.readString16();
        if (data[i] & 2) parcel.setDataPosition(data[i] >> 2);
        if (parcel.dataPosition() > parcel.dataSize()) abort();
    }
    CountingOutput out;
    parcel.print(out, 0);
    if (out.rows != (size + 15) / 16 || out.last != ')') abort();
    return 0;
}
