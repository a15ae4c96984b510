// Test support: what the host gives a test besides its programs: the
// environment's variables, the monotonic clock, processor time, memory and
// descriptors, and files read whole or made new in /tmp.
#pragma once

#include <sys/resource.h>

#include <string>

namespace harness {

// The value of environment variable `name`, or `fallback` when unset or empty.
const char *env_or(const char *name, const char *fallback);

// The monotonic clock, in ms.
long now_ms();

// The processor time in `usage`, user and system, in ms.
long cpu_ms(const rusage &usage);

// A field of /proc/PID/status in kB ("VmRSS", "RssAnon"...), for `pid` or
// "self"; -1 if unknown.
long status_kb(const std::string &pid, const char *field);

// The number of descriptors this process has open.
int open_fds();

// The whole content of the file at `path`; empty when it can't be read.
std::string read_file(const std::string &path);

// A new empty file in /tmp, its name from `prefix`: its path, "" on failure.
// The caller removes it.
std::string temporary_file(const char *prefix);

} // namespace harness
