// The argument words of "call": "i32", "s16", "null" and "intent", appended
// to the request parcel after its interface token.
#pragma once

#include <stdint.h>

#include <binder/Parcel.h>

#include "run_state.h"

// Decimal text as the 32-bit device's atoi reads it: leading blanks, a sign,
// digits up to the first other character, saturated to the int32 range.
int32_t parse_int32(const char *text);

// Appends `text` as a UTF-16 string, or the int32 -1 when it is null.
void write_optional_string16(android::Parcel &parcel, const char *text);

// Appends the words from state->cursor to argc. At the first bad word it
// reports it, sets status 10 and show_usage, and stops with the cursor on it.
void read_call_args(int argc, char *const *argv, RunState *state, android::Parcel &request);
