// Encoding of the argument words of "call" into the request parcel.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include <binder/IBinder.h>
#include <utils/String16.h>
#include <utils/StrongPointer.h>

#include "call_args.h"

namespace {

// The fields of one "intent" word, filled from the key=value words after it.
struct Intent {
    std::optional<std::string> action, data, type, component;
    int32_t launch_flags = 0;
    std::vector<std::string> categories;
};

// Splits `word` as strtok_r with the delimiters "=" would: the first token is
// the key, the second the value. False when the word holds no key.
bool split_key_value(const char *word, std::string *key, std::optional<std::string> *value) {
    std::string copy(word); // strtok_r writes into its text; the command line stays as typed
    char *save = nullptr;
    const char *first = strtok_r(&copy[0], "=", &save);
    if (first == nullptr) return false;
    *key = first;
    const char *second = strtok_r(nullptr, "=", &save);
    *value = second != nullptr ? std::optional<std::string>(second) : std::nullopt;
    return true;
}

// The names of a "categories" value, split on ","; empty pieces are skipped.
std::vector<std::string> split_categories(const std::optional<std::string> &value) {
    std::vector<std::string> names;
    if (!value) return names;
    std::string copy(*value);
    char *save = nullptr;
    for (char *name = strtok_r(&copy[0], ",", &save); name != nullptr;
         name = strtok_r(nullptr, ",", &save))
        names.emplace_back(name);
    return names;
}

void apply_intent_word(Intent *intent, const std::string &key,
                       const std::optional<std::string> &value) {
    if (key == "action")
        intent->action = value;
    else if (key == "data")
        intent->data = value;
    else if (key == "type")
        intent->type = value;
    else if (key == "launchFlags")
        intent->launch_flags = value ? parse_int32(value->c_str()) : 0;
    else if (key == "component")
        intent->component = value;
    else if (key == "categories")
        intent->categories = split_categories(value);
}

const char *text_or_null(const std::optional<std::string> &text) {
    return text ? text->c_str() : nullptr;
}

// Reads key=value words up to the end of the words or a word with no key,
// then appends the seven intent fields.
void write_intent(int argc, char *const *argv, RunState *state, android::Parcel &request) {
    Intent intent;
    std::string key;
    std::optional<std::string> value;
    for (; state->cursor < argc; ++state->cursor) {
        if (!split_key_value(argv[state->cursor], &key, &value)) break;
        apply_intent_word(&intent, key, value);
    }
    write_optional_string16(request, text_or_null(intent.action));
    write_optional_string16(request, text_or_null(intent.data));
    write_optional_string16(request, text_or_null(intent.type));
    request.writeInt32(intent.launch_flags);
    write_optional_string16(request, text_or_null(intent.component));
    request.writeInt32(static_cast<int32_t>(intent.categories.size()));
    for (const std::string &name : intent.categories)
        request.writeString16(android::String16(name.c_str()));
    request.writeInt32(-1);
}

} // namespace

int32_t parse_int32(const char *text) {
    long long value = strtoll(text, nullptr, 10); // saturates at the long long range
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

void write_optional_string16(android::Parcel &parcel, const char *text) {
    if (text == nullptr) {
        parcel.writeInt32(-1);
        return;
    }
    parcel.writeString16(android::String16(text));
}

void read_call_args(int argc, char *const *argv, RunState *state, android::Parcel &request) {
    while (state->cursor < argc) {
        const char *word = argv[state->cursor];
        if (strcmp(word, "i32") == 0) {
            if (++state->cursor >= argc)
                return report_usage_error(state, "service: no integer supplied for 'i32'");
            request.writeInt32(parse_int32(argv[state->cursor++]));
        } else if (strcmp(word, "s16") == 0) {
            if (++state->cursor >= argc)
                return report_usage_error(state, "service: no string supplied for 's16'");
            request.writeString16(android::String16(argv[state->cursor++]));
        } else if (strcmp(word, "null") == 0) {
            ++state->cursor;
            request.writeStrongBinder(android::sp<android::IBinder>());
        } else if (strcmp(word, "intent") == 0) {
            ++state->cursor;
            write_intent(argc, argv, state, request);
        } else {
            return report_usage_error(state, "service: unknown option ", word);
        }
    }
}
