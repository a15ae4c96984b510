// Governor detection and tuning: CPU 0's cpufreq governor name, recognition of
// the two supported governors, and the fixed tuning values written for them.

#pragma once

#include <stddef.h>

enum class GovernorKind { kUnsupported, kOndemand, kInteractive };

// Size of the process-wide governor-name buffer and of every error-text buffer.
constexpr size_t kGovernorNameSize = 20;
constexpr size_t kErrorTextSize = 80;

// Reads CPU 0's governor name into the process-wide buffer. Returns 0 on
// success, -1 (logged here) when the file can't be opened or read; the buffer
// then keeps the name it had.
int load_governor_name();

// Recognises a governor by the prefix of its name.
GovernorKind recognise_governor(const char *name);

// Copies the buffer's current name into `name` and recognises it.
GovernorKind current_governor(char (&name)[kGovernorNameSize]);

// The boostpulse file of a governor, or null for one the module does not tune.
const char *boostpulse_path(GovernorKind kind);

// Writes `value` (no newline) to the existing file `path`; failures are logged.
void write_cpufreq_attribute(const char *path, const char *value);

// Writes the running governor's sampling period for the screen on (nonzero) or off.
void apply_screen_sampling(int on);

// Writes the screen-on sampling period, then the running governor's fixed tuning.
void tune_governor();

// The C library's text for `err`, cut to fit `buf`. Returns `buf`.
const char *describe_error(int err, char (&buf)[kErrorTextSize]);
