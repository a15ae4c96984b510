// A fake cpufreq tree for the power module: a tmpfs over
// /sys/devices/system/cpu in a private mount namespace, with helpers to build
// governor folders and to see which files were written, in order.

#pragma once

#include <string>
#include <vector>

namespace cpufreq_sandbox {

constexpr const char kCpuRoot[] = "/sys/devices/system/cpu";
constexpr const char kGovernorFile[] = "/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor";
constexpr const char kCpufreqDir[] = "/sys/devices/system/cpu/cpufreq";

// Moves this process into a private mount namespace (a user namespace too
// when not root) with an empty tmpfs over kCpuRoot. Call before starting any
// thread. Returns false, with the reason in `why`, where the machine refuses.
bool enter(std::string *why);

// Empties the tree (a fresh tmpfs), stops watching and forgets events.
void reset();

// Lays out CPU 0's governor file holding `governor_text` and the attribute
// and boostpulse files of both governors, all empty.
void build_tree(const std::string &governor_text);

// Short path "ondemand/up_threshold" -> full path under kCpufreqDir.
std::string attribute_path(const std::string &governor_and_file);

void write_file(const std::string &path, const std::string &text);
std::string read_file(const std::string &path);

// Replaces `path` with a symbolic link to `target` (e.g. /dev/full).
void replace_with_link(const std::string &path, const std::string &target);
void remove_file(const std::string &path);

// One observed file operation, from inotify, in the order the kernel saw it.
struct Event {
    std::string file; // "ondemand/sampling_rate", "scaling_governor", ...
    std::string what; // "open", "read", "write", "close"
    std::string data; // for a write: the file's text (a boostpulse: what it added)
    bool operator==(const Event &o) const {
        return file == o.file && what == o.what && data == o.data;
    }
};

// Starts recording opens, reads, writes and closes of the tree's files.
void watch();

// The events since the last call, in order. Written attribute files are then
// emptied, so the next call sees only what was written after this one.
std::vector<Event> take_events();

// Only the writes of take_events(), as "file=data" texts.
std::vector<std::string> take_writes();

} // namespace cpufreq_sandbox
