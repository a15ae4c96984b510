// Makes the allocator's self-test's allocations (fail_alloc_test.cpp): as
// many as its argument says, one after the other from main on, and writes
// a character for each, 1 when it got memory and 0 when it did not, with
// nothing else allocated meanwhile. Given a number and a path after it, it
// makes that file once it made that many (a test's arming of the
// allocator).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv) {
    char outcomes[256];
    int count = argc > 1 ? atoi(argv[1]) : 0;
    int arm_after = argc > 3 ? atoi(argv[2]) : -1;
    if (count < 0 || count > (int)sizeof outcomes) return 2;
    for (int i = 0; i < count; ++i) {
        if (i == arm_after) {
            int fd = open(argv[3], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) return 3;
            close(fd);
        }
        void *block = malloc(16);
        outcomes[i] = block != NULL ? '1' : '0';
        free(block);
    }
    return write(STDOUT_FILENO, outcomes, (size_t)count) == count ? 0 : 1;
}
