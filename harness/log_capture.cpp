// Standard error redirected into an in-memory file while a capture lives.

#include "log_capture.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

namespace harness {

// Points descriptor 2 at a memory file and puts the saved one back at destruction; take_lines()
// empties the file in between. The flushes at both ends keep text buffered in stderr on the side
// where it was written.
LogCapture::LogCapture() {
    fflush(stderr);
    saved_fd_ = dup(STDERR_FILENO);
    capture_fd_ = memfd_create("stderr-capture", MFD_CLOEXEC);
    if (saved_fd_ < 0 || capture_fd_ < 0 || dup2(capture_fd_, STDERR_FILENO) < 0) abort();
}

LogCapture::~LogCapture() {
    fflush(stderr);
    dup2(saved_fd_, STDERR_FILENO);
    close(saved_fd_);
    close(capture_fd_);
}

std::vector<std::string> LogCapture::take_lines() {
    std::string text;
    char buf[4096];
    ssize_t n;
    off_t offset = 0;
    while ((n = pread(capture_fd_, buf, sizeof buf, offset)) > 0) {
        text.append(buf, static_cast<size_t>(n));
        offset += n;
    }
    // Descriptor 2 shares this file's offset, which pread leaves alone. Without the rewind, the
    // next write would land at the old offset, after a gap of zero bytes.
    if (ftruncate(capture_fd_, 0) != 0 || lseek(capture_fd_, 0, SEEK_SET) != 0) abort();

    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        // A last line without its newline still counts.
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace harness
