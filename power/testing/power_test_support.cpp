// The power module's test fixture and the test programs' main, which moves
// the process into the sandbox before any test (or thread) starts.

#include "power_test_support.h"

#include <string.h>
#include <unistd.h>

namespace {

bool sandbox_ready = false;
std::string sandbox_problem;

} // namespace

void PowerModuleTest::SetUp() {
    if (!sandbox_ready) {
        if (getenv("CI") != nullptr) FAIL() << "CI needs the cpufreq sandbox: " << sandbox_problem;
        GTEST_SKIP() << "skipped: " << sandbox_problem;
    }
    cpufreq_sandbox::reset();
    // A fresh load each test: dlclose unloads the module, so the record
    // starts again from its static initial values.
    loaded_ = std::make_unique<harness::LoadedModule>(POWER_MODULE_PATH);
    ASSERT_TRUE(loaded_->ok()) << loaded_->error();
    module_ = loaded_->record<PowerModuleRecord>();
    log_ = std::make_unique<harness::LogCapture>();
}

void PowerModuleTest::TearDown() {
    log_.reset();
    if (module_ != nullptr && module_->pulse_fd >= 0) close(module_->pulse_fd);
    module_ = nullptr;
    loaded_.reset();
}

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    sandbox_ready = cpufreq_sandbox::enter(&sandbox_problem);
    return RUN_ALL_TESTS();
}
