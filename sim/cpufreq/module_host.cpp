// Plays the platform for the power module: loads it as the hardware-module
// loader does, calls its entry points in a fake cpufreq tree, and prints each
// call with the files it touched and the lines it logged.

#include <hardware/power.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "cpufreq_sandbox.h"
#include "loaded_module.h"
#include "log_capture.h"

namespace {

// Runs the same scripted sequence of power-module calls under each of two governors and prints
// what each call did. run_under() prepares the fake tree, loads the module and sets the two
// pointers below, which hint() and show() rely on. show() drains the recorded events and log lines
// after a call, so an entry holds only what came after the previous one.
power_module_t *module;
harness::LogCapture *log_capture;

void show(const std::string &call) {
    printf("  > %s\n", call.c_str());
    // Sums the character counts that printf returns, not entries; only whether it is still zero
    // matters.
    int shown = 0;
    for (const cpufreq_sandbox::Event &e : cpufreq_sandbox::take_events()) {
        bool boostpulse = e.file.find("boostpulse") != std::string::npos;
        if (e.what == "write")
            shown += printf("      write %-32s \"%s\"\n", e.file.c_str(), e.data.c_str());
        else if (e.what == "read" || (e.what == "open" && boostpulse))
            shown += printf("      %-5s %s\n", e.what.c_str(), e.file.c_str());
    }
    for (const std::string &line : log_capture->take_lines())
        shown += printf("      log   %s\n", line.c_str());
    if (shown == 0) printf("      (nothing touched, nothing logged)\n");
    fflush(stdout);
}

void note(const char *text) {
    printf("    (%s)\n", text);
}

void hint(int hint, uintptr_t data) {
    module->powerHint(module, static_cast<power_hint_t>(hint), reinterpret_cast<void *>(data));
    show("powerHint(hint=" + std::to_string(hint) +
         ", data=" + (data ? std::to_string(data) : std::string("NULL")) + ")");
}

bool run_under(const char *path, const char *governor) {
    printf("== %s governor ==\n", governor);
    cpufreq_sandbox::reset();
    cpufreq_sandbox::build_tree(std::string(governor) + "\n");
    cpufreq_sandbox::watch();

    // The tree and the watch are in place before loading, so files touched while loading are
    // listed under init(), the first show().
    harness::LoadedModule loaded(path);
    if (!loaded.ok()) {
        fprintf(stderr, "can't load %s: %s\n", path, loaded.error().c_str());
        return false;
    }
    module = loaded.record<power_module_t>();
    const hw_module_t &c = module->common;
    // The low byte is the minor version and the bits above it the major, so 0x0102 prints as 1.2.
    printf("  loaded %s: id \"%s\", name \"%s\", author \"%s\", module API %u.%u\n", path, c.id,
           c.name, c.author, c.module_api_version >> 8, c.module_api_version & 0xff);

    std::string pulse = cpufreq_sandbox::attribute_path(std::string(governor) + "/boostpulse");
    harness::LogCapture capture;
    // Points at a local, so show() and hint() may be used only until this function returns.
    log_capture = &capture;
    module->init(module);
    show("init()");
    module->setInteractive(module, 0);
    show("setInteractive(on=0)   screen off");
    module->setInteractive(module, 1);
    show("setInteractive(on=1)   screen on");
    note("the boostpulse file refuses writes for now: a link to /dev/full");
    cpufreq_sandbox::replace_with_link(pulse, "/dev/full");
    hint(2, 0);
    note("the boostpulse file works again");
    cpufreq_sandbox::remove_file(pulse);
    cpufreq_sandbox::write_file(pulse, "");
    // An inotify watch belongs to an inode, not a path, so one set on the old file would not cover
    // its replacement.
    cpufreq_sandbox::watch();
    hint(2, 0);
    hint(4, 500);
    hint(3, 0);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : POWER_MODULE_PATH;
    std::string why;
    if (!cpufreq_sandbox::enter(&why)) {
        fprintf(stderr, "power demo skipped: %s\n", why.c_str());
        return 1;
    }
    // The second governor runs only if the first run succeeded; the comma expression just prints a
    // blank line between them.
    return run_under(path, "ondemand") && (printf("\n"), run_under(path, "interactive")) ? 0 : 1;
}
