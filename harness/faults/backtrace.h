// Test support: the backtraces the failing allocator reports
// (backtrace_symbols_fd() lines, innermost first), made readable.
#pragma once

#include <string>
#include <vector>

namespace harness {

// The frames below the allocator's own (its entries, its signal handler), at
// most `count`, each shortened: "libdbus-1.so.3(dbus_message_new+0x1c)", our
// own files' frames as "agent: function (file:line)" where addr2line knows
// them; the system libraries' unnamed frames left out. `program` is the
// program's path, for its frames (a backtrace names it as it was started).
std::vector<std::string> inner_frames(const std::vector<std::string> &frames, size_t count,
                                      const std::string &program);

// The allocator's entry the backtrace starts in ("malloc", "calloc"...);
// "" when none is named.
std::string allocator_entry(const std::vector<std::string> &frames);

// Whether a frame below the allocator's own is in function `name`.
bool holds_function(const std::vector<std::string> &frames, const std::string &name);

// The frames joined as one line: "a < b < c".
std::string joined(const std::vector<std::string> &frames);

} // namespace harness
