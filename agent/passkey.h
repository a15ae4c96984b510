// The numeric form of the passkey text, as the device's 32-bit C library
// reads it.

#pragma once

#include <stdint.h>

// Reads text as strtoul(text, nullptr, 10) does where unsigned long has 32
// bits: blanks and one sign, then decimal digits; above 4294967295 gives
// 4294967295, a minus sign negates modulo 2^32, no digits give 0.
uint32_t passkey_number(const char *text);
