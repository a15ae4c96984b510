/*
 * Reads and writes each sysfs attribute with a single system call and turns failures into return
 * values, so callers can compare or print them.
 */
#include "kernel_cpufreq.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cpufreq_sandbox.h"

namespace kernel_cpufreq {

std::string read(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string("<") + strerror(errno) + ">";
    char buf[256];
    // One read takes at most 255 bytes; any text beyond that is dropped.
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    // close may overwrite errno, so the read's own error is saved first.
    int error = errno;
    close(fd);
    if (n < 0) return std::string("<") + strerror(error) + ">";
    std::string text(buf, static_cast<size_t>(n));
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

int write(const std::string &path, const std::string &text) {
    // Without O_CREAT, a missing attribute gives ENOENT instead of a new file.
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    ssize_t n = ::write(fd, text.data(), text.size());
    int error = n < 0 ? errno : (static_cast<size_t>(n) != text.size() ? EIO : 0);
    // An earlier write error wins over one from close.
    if (close(fd) != 0 && error == 0) error = errno;
    return error;
}

std::string missing_policy() {
    struct stat st;
    if (stat(cpufreq_sandbox::kGovernorFile, &st) != 0)
        return std::string(cpufreq_sandbox::kGovernorFile) + " is missing";
    std::string driver = read("/sys/devices/system/cpu/cpu0/cpufreq/scaling_driver");
    // An unreadable driver file also ends here, its bracketed error text shown as the driver.
    if (driver != "cpufreq-dt") return "CPU 0's cpufreq driver is '" + driver + "', not cpufreq-dt";
    return "";
}

} // namespace kernel_cpufreq
