// Shared fixture of the power module's tests: the module loaded as the
// platform loads it, a fake cpufreq tree, and the log lines it wrote.

#pragma once

#include <hardware/power.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpufreq_sandbox.h"
#include "loaded_module.h"
#include "log_capture.h"
#include "power_record.h"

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

    std::unique_ptr<harness::LoadedModule> loaded_;
    PowerModuleRecord *module_ = nullptr;
    std::unique_ptr<harness::LogCapture> log_;
};

// The log line the host log library writes for an error or debug message
// (inline: the kernel test uses them without this fixture's main).
inline std::string error_line(const std::string &text) {
    return "E/VQ PowerHAL: " + text;
}
inline std::string debug_line(const std::string &text) {
    return "D/VQ PowerHAL: " + text;
}
