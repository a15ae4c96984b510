// The fake cpufreq tree: a private mount namespace, a tmpfs, and an inotify
// watch that records which files the module opened, read and wrote.

#include "cpufreq_sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <stdexcept>

namespace cpufreq_sandbox {
namespace {

// Folders watched, with the label their files get in events.
const std::pair<const char *, const char *> kWatched[] = {
    {"/sys/devices/system/cpu/cpu0/cpufreq", ""},
    {"/sys/devices/system/cpu/cpufreq/ondemand", "ondemand/"},
    {"/sys/devices/system/cpu/cpufreq/interactive", "interactive/"},
};

// Created empty by build_tree(). The boostpulse files are made apart from these lists.
const char *const kOndemandFiles[] = {"sampling_rate", "up_threshold", "io_is_busy",
                                      "sampling_down_factor", "down_differential"};
const char *const kInteractiveFiles[] = {"timer_rate", "min_sample_time", "hispeed_freq",
                                         "above_hispeed_delay"};

// Holds -1 while nothing is watched, and read_raw_events() then returns an empty list.
int inotify_fd = -1;
std::map<int, std::string> watch_labels; // watch descriptor -> label prefix
// A boostpulse file stays open in the module, so it is never emptied: what
// a write added is read from where the last one ended.
std::map<std::string, size_t> pulse_offsets;

// Matches by ending, so the file of either governor counts. The size test keeps the subtraction
// from wrapping on labels shorter than 10.
bool is_boostpulse(const std::string &label) {
    return label.size() >= 10 && label.compare(label.size() - 10, 10, "boostpulse") == 0;
}

// Reads errno as the failed call left it, so nothing that may change it can come in between.
[[noreturn]] void fail(const std::string &what) {
    throw std::runtime_error(what + ": " + strerror(errno));
}

// Sends the text in one write(), as the kernel requires for uid_map and gid_map; a short write
// counts as a failure.
bool write_proc(const char *path, const std::string &text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    return ok;
}

// Tries a plain mount namespace first, which takes privilege. Without it, a user namespace is
// added, in which the process is root and may mount.
bool enter_namespace(std::string *why) {
    if (unshare(CLONE_NEWNS) == 0) return true;
    // Read before the second unshare(), because in a user namespace without a mapping getuid()
    // returns the overflow id.
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        *why = std::string("no private mount namespace: ") + strerror(errno);
        return false;
    }
    // An unprivileged process may write gid_map only once setgroups is denied.
    write_proc("/proc/self/setgroups", "deny");
    // Maps id 0 inside to the caller's own id outside, for a range of one: uid 1000 writes "0 1000
    // 1".
    if (!write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        *why = std::string("no user namespace mapping: ") + strerror(errno);
        return false;
    }
    return true;
}

bool mount_tmpfs(std::string *why) {
    if (mount("vantor-cpufreq", kCpuRoot, "tmpfs", 0, "mode=0755") == 0) return true;
    *why = std::string("can't mount a tmpfs over ") + kCpuRoot + ": " + strerror(errno);
    return false;
}

// Makes each prefix in turn: "/a/b" makes "/a" and then "/a/b". The search starts at 1 to skip the
// leading slash, and the last round, with npos, takes the whole path. Folders that exist already
// are accepted.
void make_dirs(const std::string &path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string prefix = path.substr(0, slash);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir " + prefix);
        if (slash == std::string::npos) break;
    }
}

// Closing the descriptor drops its watches and queued events. The labels go too, since a new
// inotify instance can hand out the same watch numbers again.
void stop_watching() {
    if (inotify_fd >= 0) close(inotify_fd);
    inotify_fd = -1;
    watch_labels.clear();
}

// Reads every queued event; an empty result when none is queued.
std::vector<std::pair<std::string, uint32_t>> read_raw_events() {
    std::vector<std::pair<std::string, uint32_t>> events;
    if (inotify_fd < 0) return events;
    alignas(struct inotify_event) char buf[16384];
    for (;;) {
        ssize_t n = read(inotify_fd, buf, sizeof buf);
        // The descriptor is non-blocking, so read() fails once the queue is drained instead of
        // waiting for more.
        if (n <= 0) break;
        for (char *p = buf; p < buf + n;) {
            auto *e = reinterpret_cast<struct inotify_event *>(p);
            // An event without a name concerns the watched folder itself and is left out.
            if (e->len > 0) events.emplace_back(watch_labels[e->wd] + e->name, e->mask);
            // len is the size of the padded name and differs between events, so the step has to
            // include it.
            p += sizeof(struct inotify_event) + e->len;
        }
    }
    return events;
}

std::string read_all(int fd) {
    std::string data;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        data.append(buf, static_cast<size_t>(n));
    return data;
}

} // namespace

// Must run while the process has a single thread, as the kernel refuses a new user namespace
// otherwise. Mounts are made private before the tmpfs goes on, so that it can't spread to the
// namespace the process came from.
bool enter(std::string *why) {
    if (!enter_namespace(why)) return false;
    // "none": the types of a propagation change go unread.
    if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = std::string("can't make mounts private: ") + strerror(errno);
        return false;
    }
    return mount_tmpfs(why);
}

// Needs an earlier enter(), whose tmpfs it swaps for an empty one; build_tree() and watch() have
// to follow.
void reset() {
    stop_watching();
    pulse_offsets.clear();
    std::string why;
    // Detached lazily, because a file the module still holds open would make a plain unmount fail
    // as busy.
    if (umount2(kCpuRoot, MNT_DETACH) != 0) fail(std::string("umount ") + kCpuRoot);
    if (!mount_tmpfs(&why)) throw std::runtime_error(why);
}

// Turns an event's label back into its path, which take_events() relies on. The governor file is
// the exception, as its folder has an empty label.
std::string attribute_path(const std::string &governor_and_file) {
    if (governor_and_file == "scaling_governor") return kGovernorFile;
    return std::string(kCpufreqDir) + "/" + governor_and_file;
}

// Comes before watch(), which fails if one of the watched folders is missing.
void build_tree(const std::string &governor_text) {
    make_dirs(std::string(kCpuRoot) + "/cpu0/cpufreq");
    make_dirs(std::string(kCpufreqDir) + "/ondemand");
    make_dirs(std::string(kCpufreqDir) + "/interactive");
    write_file(kGovernorFile, governor_text);
    for (const char *name : kOndemandFiles)
        write_file(attribute_path(std::string("ondemand/") + name), "");
    for (const char *name : kInteractiveFiles)
        write_file(attribute_path(std::string("interactive/") + name), "");
    write_file(attribute_path("ondemand/boostpulse"), "");
    write_file(attribute_path("interactive/boostpulse"), "");
}

void write_file(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("create " + path);
    if (write(fd, text.data(), text.size()) != (ssize_t)text.size()) fail("write " + path);
    close(fd);
}

std::string read_file(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("open " + path);
    std::string text = read_all(fd);
    close(fd);
    return text;
}

void replace_with_link(const std::string &path, const std::string &target) {
    // symlink() does not replace an existing file, so the old one has to go first.
    remove_file(path);
    if (symlink(target.c_str(), path.c_str()) != 0) fail("symlink " + path);
}

void remove_file(const std::string &path) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) fail("unlink " + path);
}

void watch() {
    stop_watching();
    inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd < 0) fail("inotify_init1");
    for (const auto &dir : kWatched) {
        int wd =
            inotify_add_watch(inotify_fd, dir.first, IN_OPEN | IN_ACCESS | IN_MODIFY | IN_CLOSE);
        if (wd < 0) fail(std::string("inotify_add_watch ") + dir.first);
        watch_labels[wd] = dir.second;
    }
    // What the boostpulse files hold already was written before the watch.
    for (const char *label : {"ondemand/boostpulse", "interactive/boostpulse"}) {
        struct stat st;
        pulse_offsets[label] = stat(attribute_path(label).c_str(), &st) == 0 ? st.st_size : 0;
    }
}

// Contents are read when the events are taken, not when they happened, so two writes to one
// ordinary file both show its final text. A boostpulse file gives what was added: with offset 2
// and contents "111", the data is "1" and the offset becomes 3.
std::vector<Event> take_events() {
    std::vector<Event> events;
    std::vector<std::string> written;
    for (const auto &raw : read_raw_events()) {
        Event e{raw.first, "", ""};
        if (raw.second & IN_OPEN)
            e.what = "open";
        else if (raw.second & IN_ACCESS)
            e.what = "read";
        else if (raw.second & IN_MODIFY)
            e.what = "write";
        else
            e.what = "close";
        if (e.what == "write") {
            // A link (to /dev/full, say) is not read: it is not what was written.
            struct stat st;
            std::string path = attribute_path(e.file);
            // lstat() looks at a link itself and not at its target. A file that is gone also
            // yields empty data.
            bool regular = lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
            std::string text = regular ? read_file(path) : "";
            if (is_boostpulse(e.file)) {
                size_t &offset = pulse_offsets[e.file];
                e.data = offset < text.size() ? text.substr(offset) : "";
                offset = text.size();
            } else {
                e.data = text;
                written.push_back(e.file);
            }
        }
        events.push_back(e);
    }
    // Empty what was written, then forget the events that this caused.
    for (const std::string &label : written)
        write_file(attribute_path(label), "");
    // This drops the events of the read_file() calls above as well. The module should be idle by
    // now, since anything it did after the first drain is lost with them.
    read_raw_events();
    return events;
}

// Uses up the opens, reads and closes too, so a test that needs those must call take_events()
// instead. An entry looks like "ondemand/up_threshold=80".
std::vector<std::string> take_writes() {
    std::vector<std::string> writes;
    for (const Event &e : take_events())
        if (e.what == "write") writes.push_back(e.file + "=" + e.data);
    return writes;
}

} // namespace cpufreq_sandbox
