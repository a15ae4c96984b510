// Governor detection and tuning through the kernel's cpufreq sysfs files.

#define LOG_TAG "VQ PowerHAL"

#include "governor.h"

#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

// Reads the name of cpu0's governor into a shared buffer, sorts it into a kind, and uses that kind
// to choose which sysfs files to write. load_governor_name() has to succeed first: until then the
// buffer is empty, the kind is unsupported and the tuning calls write nothing. Later calls work
// from the stored name, so a governor change goes unnoticed until the name is loaded again.
constexpr const char kGovernorPath[] = "/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor";

// Macros, so that the literals after them join into whole paths at compile time.
#define ONDEMAND_DIR "/sys/devices/system/cpu/cpufreq/ondemand/"
#define INTERACTIVE_DIR "/sys/devices/system/cpu/cpufreq/interactive/"

constexpr const char kScreenOffPeriod[] = "500000";

struct Attribute {
    const char *path;
    const char *value;
};

constexpr Attribute kOndemandTuning[] = {
    {ONDEMAND_DIR "up_threshold", "90"},
    {ONDEMAND_DIR "io_is_busy", "1"},
    {ONDEMAND_DIR "sampling_down_factor", "4"},
    {ONDEMAND_DIR "down_differential", "10"},
};

constexpr Attribute kInteractiveTuning[] = {
    {INTERACTIVE_DIR "min_sample_time", "90000"},
    {INTERACTIVE_DIR "hispeed_freq", "1134000"},
    {INTERACTIVE_DIR "above_hispeed_delay", "30000"},
};

// The name of the last successful read. Start-up and screen changes run
// without the hint lock, so every read and rewrite of the buffer holds
// name_lock; it is never held across anything but the governor file's read.
char governor_name[kGovernorNameSize];
pthread_mutex_t name_lock = PTHREAD_MUTEX_INITIALIZER;

// strerror_r comes in a GNU flavour (returns the text) and a POSIX one
// (fills the buffer, returns 0); these pick the text from either.
[[maybe_unused]] const char *strerror_result(const char *text, const char *) {
    return text;
}
[[maybe_unused]] const char *strerror_result(int rc, const char *buf) {
    return rc == 0 ? buf : nullptr;
}

// A failed write is logged and the remaining attributes are still written.
template <size_t N> void write_all(const Attribute (&attributes)[N]) {
    for (const Attribute &a : attributes)
        write_cpufreq_attribute(a.path, a.value);
}

} // namespace

// The text always ends up in buf, so the result lives as long as the caller's array. A GNU
// strerror_r may return a string of its own and leave buf untouched, hence the copy; a POSIX
// failure gives the bare number instead.
const char *describe_error(int err, char (&buf)[kErrorTextSize]) {
    const char *text = strerror_result(strerror_r(err, buf, sizeof buf), buf);
    if (text == nullptr)
        snprintf(buf, sizeof buf, "Unknown error %d", err);
    else if (text != buf)
        snprintf(buf, sizeof buf, "%s", text);
    return buf;
}

// Returns 0 when the name was read and -1 after logging a failure. Either failure keeps the name
// from the last good read, so the kind in use does not change.
int load_governor_name() {
    int fd = open(kGovernorPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        char text[kErrorTextSize];
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "Error opening %s: %s\n", kGovernorPath,
                            describe_error(errno, text));
        return -1;
    }

    pthread_mutex_lock(&name_lock);
    ssize_t n = read(fd, governor_name, sizeof governor_name - 1);
    // Saved at once, since the unlock and close before the log message may change errno.
    int read_errno = errno;
    if (n >= 0) {
        governor_name[n] = '\0';
        // Sysfs ends the name with a line end: "ondemand\n" is stored as "ondemand". An empty file
        // leaves an empty name, which counts as unsupported.
        for (ssize_t i = (ssize_t)strlen(governor_name) - 1; i >= 0; i--) {
            if (governor_name[i] != '\n' && governor_name[i] != '\r') break;
            governor_name[i] = '\0';
        }
    }
    pthread_mutex_unlock(&name_lock);
    close(fd);

    if (n < 0) {
        char text[kErrorTextSize];
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "Error reading from %s: %s\n",
                            kGovernorPath, describe_error(read_errno, text));
        return -1;
    }
    return 0;
}

// Compares just the leading 8 or 11 characters, so a longer name with the same start is taken for
// the same kind.
GovernorKind recognise_governor(const char *name) {
    if (strncmp(name, "ondemand", 8) == 0) return GovernorKind::kOndemand;
    if (strncmp(name, "interactive", 11) == 0) return GovernorKind::kInteractive;
    return GovernorKind::kUnsupported;
}

// Copies the name under the lock and classifies the copy, so the kind returned matches the text
// the caller gets even if a reload runs meanwhile.
GovernorKind current_governor(char (&name)[kGovernorNameSize]) {
    pthread_mutex_lock(&name_lock);
    memcpy(name, governor_name, sizeof name);
    pthread_mutex_unlock(&name_lock);
    return recognise_governor(name);
}

// Null for an unsupported governor, so callers check before opening; the other results are
// literals and need no freeing.
const char *boostpulse_path(GovernorKind kind) {
    switch (kind) {
    case GovernorKind::kOndemand: return ONDEMAND_DIR "boostpulse";
    case GovernorKind::kInteractive: return INTERACTIVE_DIR "boostpulse";
    case GovernorKind::kUnsupported: break;
    }
    return nullptr;
}

// Failures are logged and not returned. Without O_CREAT, an attribute the kernel does not offer is
// an open error, not a new file.
void write_cpufreq_attribute(const char *path, const char *value) {
    char text[kErrorTextSize];
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "Error opening %s: %s\n", path,
                            describe_error(errno, text));
        return;
    }
    if (write(fd, value, strlen(value)) < 0) {
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "Error writing to %s: %s\n", path,
                            describe_error(errno, text));
    }
    close(fd);
}

// Any nonzero value means screen on. With "interactive" loaded, 1 writes 30000 to timer_rate and 0
// writes 500000.
void apply_screen_sampling(int on) {
    char name[kGovernorNameSize];
    switch (current_governor(name)) {
    case GovernorKind::kOndemand:
        write_cpufreq_attribute(ONDEMAND_DIR "sampling_rate", on ? "50000" : kScreenOffPeriod);
        break;
    case GovernorKind::kInteractive:
        write_cpufreq_attribute(INTERACTIVE_DIR "timer_rate", on ? "30000" : kScreenOffPeriod);
        break;
    case GovernorKind::kUnsupported: break;
    }
}

// Starts from the screen-on sampling period, then adds the fixed values for the loaded governor.
void tune_governor() {
    apply_screen_sampling(1);
    char name[kGovernorNameSize];
    switch (current_governor(name)) {
    case GovernorKind::kOndemand: write_all(kOndemandTuning); break;
    case GovernorKind::kInteractive: write_all(kInteractiveTuning); break;
    case GovernorKind::kUnsupported: break;
    }
}
