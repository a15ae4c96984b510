// Fuzzes the reader of "call" argument words: the input is cut at NUL bytes
// into command-line words. Also feeds the first word through the UTF-8 and
// UTF-16 conversions.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <binder/Parcel.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include "../call_args.h"
#include "../text_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> words(1);
    for (size_t i = 0; i < size && words.size() <= 256; ++i) {
        if (data[i] == 0)
            words.emplace_back();
        else
            words.back() += static_cast<char>(data[i]);
    }
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    int argc = static_cast<int>(words.size());

    RunState state;
    android::Parcel request;
    read_call_args(argc, argv.data(), &state, request);
    if (state.cursor > argc || (state.status != 0) != state.show_usage) abort();
    if (state.status == 0 && state.cursor != argc) abort();
    if (request.dataSize() % 4 != 0) abort();

    android::String8 text = narrow_to_string8(android::String16(argv[0]));
    if (text.size() > 3 * words[0].size()) abort();
    return 0;
}
