// The host's environment, clock and files for tests; see host_env.h.

#include "host_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace harness {

// Independent helpers that keep no state between calls and close whatever they open before
// returning. A failed open comes back as a plain value, -1 or an empty string, so for read_file()
// a missing file and an empty one look the same.
const char *env_or(const char *name, const char *fallback) {
    const char *value = getenv(name);
    return value != nullptr && value[0] != '\0' ? value : fallback;
}

long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000;
}

// The microseconds of both parts are added before the division, so their fractions count together:
// 600 us of user and 600 us of system time give 1 ms, not 0.
long cpu_ms(const rusage &usage) {
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000L +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

long status_kb(const std::string &pid, const char *field) {
    FILE *file = fopen(("/proc/" + pid + "/status").c_str(), "re");
    if (file == nullptr) return -1;
    char line[256];
    long kb = -1;
    size_t length = strlen(field);
    // The colon must come right after the name, so a longer field name that merely starts with
    // `field` does not match. atol skips the blanks and stops at the unit.
    while (fgets(line, sizeof(line), file) != nullptr)
        if (strncmp(line, field, length) == 0 && line[length] == ':') kb = atol(line + length + 1);
    fclose(file);
    return kb;
}

int open_fds() {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    // The leading dot leaves out "." and "..". With 0, 1 and 2 open, the loop counts 4, since
    // opendir holds one itself, and the result is 3.
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.') count++;
    closedir(dir);
    return count - 1; // the directory's own descriptor
}

std::string read_file(const std::string &path) {
    std::string text;
    FILE *file = fopen(path.c_str(), "re");
    if (file == nullptr) return text;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), file)) > 0)
        text.append(buffer, got);
    fclose(file);
    return text;
}

std::string temporary_file(const char *prefix) {
    std::string path = std::string("/tmp/") + prefix + "-XXXXXX";
    // mkostemp writes the chosen name over the X's, so it needs the string's own writable bytes.
    int fd = mkostemp(&path[0], O_CLOEXEC);
    if (fd < 0) return "";
    close(fd);
    return path;
}

} // namespace harness
