// The power module's test fixture and the test programs' main, which moves
// the process into the sandbox before any test (or thread) starts.

#include "power_test_support.h"

#include <dirent.h>
#include <dlfcn.h>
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
    dso_ = dlopen(POWER_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(dso_, nullptr) << dlerror();
    module_ = static_cast<LoadedRecord *>(dlsym(dso_, "HMI"));
    ASSERT_NE(module_, nullptr) << dlerror();
    log_ = new StderrCapture();
}

void PowerModuleTest::TearDown() {
    delete log_;
    log_ = nullptr;
    if (module_ != nullptr && module_->pulse_fd >= 0) close(module_->pulse_fd);
    if (dso_ != nullptr) dlclose(dso_);
}

int count_open_fds() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.') count++;
    closedir(dir);
    return count - 1; // the directory's own descriptor
}

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    sandbox_ready = cpufreq_sandbox::enter(&sandbox_problem);
    return RUN_ALL_TESTS();
}
