// The power module's main flow for the fault stage: loaded as the platform
// loads it in a fake cpufreq tree under the governor named by argv[1], then
// init, screen off and on, hints 2 and 4. The module's calls sit between two
// marker system calls (getppid, getsid) that tell the tracer where they are.
// Prints each file written, each log line, and the state the calls left:
// whether the hint lock is free, whether the pulse descriptor is sound, and
// how many descriptors the module left open besides it.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "cpufreq_sandbox.h"
#include "loaded_module.h"
#include "log_capture.h"
#include "power_record.h"

namespace {

int count_open_fds() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.') count++;
    closedir(dir);
    return count - 1; // the directory's own descriptor
}

// The pulse descriptor is -1, or open write-only on the governor's boostpulse file.
bool pulse_sound(int fd, const std::string &governor) {
    if (fd == -1) return true;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) != O_WRONLY) return false;
    char target[PATH_MAX] = {};
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (readlink(link.c_str(), target, sizeof(target) - 1) < 0) return false;
    return std::string(target) == cpufreq_sandbox::attribute_path(governor + "/boostpulse");
}

} // namespace

int main(int argc, char **argv) {
    std::string governor = argc > 1 ? argv[1] : "interactive";
    std::string why;
    if (!cpufreq_sandbox::enter(&why)) {
        fprintf(stderr, "power fault flow: %s\n", why.c_str());
        return 2;
    }
    cpufreq_sandbox::build_tree(governor + "\n");
    harness::LoadedModule loaded(POWER_MODULE_PATH);
    if (!loaded.ok()) {
        fprintf(stderr, "power fault flow: %s\n", loaded.error().c_str());
        return 2;
    }
    auto *record = loaded.record<PowerModuleRecord>();
    power_module_t *module = &record->base;
    cpufreq_sandbox::watch();
    harness::LogCapture log;
    int fds_before = count_open_fds();

    syscall(SYS_getppid); // the module's calls begin
    module->init(module);
    module->setInteractive(module, 0);
    module->setInteractive(module, 1);
    module->powerHint(module, static_cast<power_hint_t>(2), nullptr);
    module->powerHint(module, static_cast<power_hint_t>(4), reinterpret_cast<void *>(500));
    syscall(SYS_getsid, 0); // and end

    for (const std::string &write : cpufreq_sandbox::take_writes())
        printf("write %s\n", write.c_str());
    for (const std::string &line : log.take_lines())
        printf("log %s\n", line.c_str());
    bool lock_free = pthread_mutex_trylock(&record->hint_mutex) == 0;
    if (lock_free) pthread_mutex_unlock(&record->hint_mutex);
    int leaked = count_open_fds() - fds_before - (record->pulse_fd >= 0 ? 1 : 0);
    printf("lock %s\n", lock_free ? "free" : "held");
    printf("pulse %s\n", pulse_sound(record->pulse_fd, governor) ? "sound" : "unsound");
    printf("descriptors left open %d\n", leaked);
    return 0;
}
