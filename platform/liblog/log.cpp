// Host log library: each message becomes one line on standard error,
// "<priority letter>/<tag>: <text>", written with a single write().

#include <android/log.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxLine = 4096;

char priority_letter(int prio) {
    static const char letters[] = "??VDIWEF";
    return prio >= 0 && prio < static_cast<int>(sizeof(letters)) - 1 ? letters[prio] : '?';
}

} // namespace

// Formats into a stack buffer (no heap, no stdio buffering), so a message is
// never interleaved with another thread's and callers stay allocation-free.
extern "C" __attribute__((visibility("default"))) int __android_log_print(int prio, const char *tag,
                                                                          const char *fmt, ...) {
    char line[kMaxLine];
    int head = snprintf(line, sizeof line, "%c/%s: ", priority_letter(prio), tag ? tag : "");
    if (head < 0) return -1;
    size_t used =
        static_cast<size_t>(head) < sizeof line ? static_cast<size_t>(head) : sizeof line - 1;

    va_list args;
    va_start(args, fmt);
    int body = vsnprintf(line + used, sizeof line - used, fmt, args);
    va_end(args);
    if (body > 0)
        used += static_cast<size_t>(body) < sizeof line - used ? static_cast<size_t>(body)
                                                               : sizeof line - used - 1;

    if (used == 0 || line[used - 1] != '\n') {
        if (used == sizeof line - 1) used--; // keep room for the line end
        line[used++] = '\n';
    }
    ssize_t n = write(STDERR_FILENO, line, used);
    return n < 0 ? -1 : static_cast<int>(n);
}
