// The power module's main flow for the fault stage: loaded as the platform
// loads it, then init, screen off and on, hints 2 and 4. argv[1] names the
// governor of a fake cpufreq tree ("ondemand", "interactive"), or is
// "kernel": the kernel's own ondemand governor of CPU 0's cpufreq-dt policy
// (the ARM guest), started afresh with its defaults. Each entry point call
// sits between two marker system calls (getppid, getsid) that tell the
// tracer where the module's calls are, and inside a window of the preloaded
// allocator (fail_alloc_window, when fail_alloc is there) that counts only
// the allocations made there. Prints each file written (the fake
// tree) or the governor's tunables as the kernel reads them back after each
// call (the kernel), each log line, and the state the calls left: whether the
// hint lock is free, whether the pulse descriptor is sound, and how many
// descriptors the module left open besides it.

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
#include "kernel_cpufreq.h"
#include "loaded_module.h"
#include "log_capture.h"
#include "power_record.h"

// The preloaded allocator's window (harness/faults/fail_alloc.c); null without it.
extern "C" void fail_alloc_window(int open) __attribute__((weak));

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

// The kernel's ondemand governor on CPU 0, started afresh (its folder comes
// back with the kernel's defaults); false, with the reason, where this machine
// has no cpufreq-dt policy.
bool fresh_kernel_ondemand(std::string *why) {
    *why = kernel_cpufreq::missing_policy();
    if (!why->empty()) return false;
    for (const char *governor : {"performance", "ondemand"}) {
        if (int error = kernel_cpufreq::write(cpufreq_sandbox::kGovernorFile, governor))
            return *why = std::string("could not select ") + governor + ": " + strerror(error),
                   false;
    }
    return true;
}

// The tunables the module writes, as the kernel reads them back.
void print_kernel_tuning(const char *after) {
    printf("after %s:", after);
    for (const char *file : {"sampling_rate", "up_threshold", "io_is_busy", "sampling_down_factor"})
        printf(
            " %s=%s", file,
            kernel_cpufreq::read(cpufreq_sandbox::attribute_path(std::string("ondemand/") + file))
                .c_str());
    printf("\n");
}

} // namespace

int main(int argc, char **argv) {
    std::string mode = argc > 1 ? argv[1] : "interactive";
    bool kernel = mode == "kernel";
    std::string governor = kernel ? "ondemand" : mode;
    std::string why;
    if (kernel ? !fresh_kernel_ondemand(&why) : !cpufreq_sandbox::enter(&why)) {
        fprintf(stderr, "power fault flow: %s\n", why.c_str());
        return 2;
    }
    if (!kernel) cpufreq_sandbox::build_tree(governor + "\n");
    harness::LoadedModule loaded(POWER_MODULE_PATH);
    if (!loaded.ok()) {
        fprintf(stderr, "power fault flow: %s\n", loaded.error().c_str());
        return 2;
    }
    auto *record = loaded.record<PowerModuleRecord>();
    power_module_t *module = &record->base;
    if (!kernel) cpufreq_sandbox::watch();
    harness::LogCapture log;
    int fds_before = count_open_fds();

    struct Step {
        const char *name;
        void (*call)(power_module_t *);
    };
    const Step steps[] = {
        {"init", [](power_module_t *m) { m->init(m); }},
        {"screen off", [](power_module_t *m) { m->setInteractive(m, 0); }},
        {"screen on", [](power_module_t *m) { m->setInteractive(m, 1); }},
        {"hint 2",
         [](power_module_t *m) { m->powerHint(m, static_cast<power_hint_t>(2), nullptr); }},
        {"hint 4",
         [](power_module_t *m) {
             m->powerHint(m, static_cast<power_hint_t>(4), reinterpret_cast<void *>(500));
         }},
    };
    for (const Step &step : steps) {
        syscall(SYS_getppid); // the module's calls begin
        if (fail_alloc_window) fail_alloc_window(1);
        step.call(module);
        if (fail_alloc_window) fail_alloc_window(0);
        syscall(SYS_getsid, 0); // and end
        if (kernel) print_kernel_tuning(step.name);
    }

    if (!kernel) {
        for (const std::string &write : cpufreq_sandbox::take_writes())
            printf("write %s\n", write.c_str());
    }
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
