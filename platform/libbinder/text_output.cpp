// The host text streams: aout writes to descriptor 1 and aerr to descriptor 2,
// each piece at once, so the two streams interleave as they are written. A
// stream whose write failed writes nothing more: no later piece follows a gap.

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <binder/TextOutput.h>

namespace android {
namespace {

class FdTextOutput : public TextOutput {
public:
    explicit FdTextOutput(int fd) noexcept : fd_(fd) {}

    status_t print(const char *text, size_t length) override {
        while (error_ == OK && length > 0) {
            ssize_t written = write(fd_, text, length);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                error_ = written < 0 ? -errno : DEAD_OBJECT;
                break;
            }
            text += written;
            length -= static_cast<size_t>(written);
        }
        return error_;
    }

private:
    int fd_;
    status_t error_ = OK; // the first failed write's, kept from then on
};

FdTextOutput stdout_stream(1);
FdTextOutput stderr_stream(2);

} // namespace

TextOutput &aout = stdout_stream;
TextOutput &aerr = stderr_stream;

TextOutput &operator<<(TextOutput &to, const char *text) {
    if (text != nullptr) to.print(text, strlen(text));
    return to;
}

TextOutput &operator<<(TextOutput &to, unsigned int value) {
    char digits[16];
    int length = snprintf(digits, sizeof(digits), "%u", value);
    to.print(digits, static_cast<size_t>(length));
    return to;
}

} // namespace android
