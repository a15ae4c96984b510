// Shared fixture of the power module's tests: the module loaded as the
// platform loads it, a fake cpufreq tree, and the log lines it wrote.
#ifndef POWER_TEST_SUPPORT_H
#define POWER_TEST_SUPPORT_H

#include <hardware/power.h>
#include <pthread.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpufreq_sandbox.h"
#include "stderr_capture.h"

// The module's record as the platform sees it, with the module's own state.
struct LoadedRecord {
    power_module_t base;
    pthread_mutex_t hint_mutex;
    int pulse_fd;
    int pulse_failure_noted;
};

// Loads a fresh copy of the module for each test and builds the tree.
class PowerModuleTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void init() { module_->base.init(&module_->base); }
    void set_interactive(int on) { module_->base.setInteractive(&module_->base, on); }
    void hint(int hint, void *data) {
        module_->base.powerHint(&module_->base, static_cast<power_hint_t>(hint), data);
    }

    void *dso_ = nullptr;
    LoadedRecord *module_ = nullptr;
    StderrCapture *log_ = nullptr;
};

// Number of open descriptors of this process.
int count_open_fds();

// The log line the host log library writes for an error or debug message
// (inline: the kernel test uses them without this fixture's main).
inline std::string error_line(const std::string &text) {
    return "E/VQ PowerHAL: " + text;
}
inline std::string debug_line(const std::string &text) {
    return "D/VQ PowerHAL: " + text;
}

#endif // POWER_TEST_SUPPORT_H
