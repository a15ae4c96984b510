// The power module's test fixture and the test programs' main, which moves
// the process into the sandbox before any test (or thread) starts.

#include "power_test_support.h"

#include <dirent.h>
#include <dlfcn.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

bool sandbox_ready = false;
std::string sandbox_problem;

} // namespace

StderrCapture::StderrCapture() {
    fflush(stderr);
    saved_fd_ = dup(STDERR_FILENO);
    capture_fd_ = memfd_create("stderr-capture", MFD_CLOEXEC);
    dup2(capture_fd_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
    fflush(stderr);
    dup2(saved_fd_, STDERR_FILENO);
    close(saved_fd_);
    close(capture_fd_);
}

std::vector<std::string> StderrCapture::take_lines() {
    std::string text;
    char buf[4096];
    ssize_t n;
    off_t offset = 0;
    while ((n = pread(capture_fd_, buf, sizeof buf, offset)) > 0) {
        text.append(buf, (size_t)n);
        offset += n;
    }
    if (ftruncate(capture_fd_, 0) != 0 || lseek(capture_fd_, 0, SEEK_SET) != 0) abort();

    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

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

std::string error_line(const std::string &text) {
    return "E/VQ PowerHAL: " + text;
}
std::string debug_line(const std::string &text) {
    return "D/VQ PowerHAL: " + text;
}

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    sandbox_ready = cpufreq_sandbox::enter(&sandbox_problem);
    return RUN_ALL_TESTS();
}
