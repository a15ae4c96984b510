// Test support: the real kernel's cpufreq files (the ARM guests), read and
// written as plain sysfs files, never failing the caller.
#pragma once

#include <string>

namespace kernel_cpufreq {

// The file's text without its line end, or "<errno text>" when unreadable.
std::string read(const std::string &path);

// Writes `text` to an existing file; 0, or the errno of what failed (EIO for
// a short write).
int write(const std::string &path, const std::string &text);

// Why this machine has no real cpufreq-dt policy on CPU 0, or "" when it has.
std::string missing_policy();

} // namespace kernel_cpufreq
