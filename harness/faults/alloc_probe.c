// Makes the allocator's self-test's allocations (fail_alloc_test.cpp): as
// many as its argument says, one after the other from main on, and writes
// a character for each, 1 when it got memory and 0 when it did not, with
// nothing else allocated meanwhile.
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv) {
    char outcomes[256];
    int count = argc > 1 ? atoi(argv[1]) : 0;
    if (count < 0 || count > (int)sizeof outcomes) return 2;
    for (int i = 0; i < count; ++i) {
        void *block = malloc(16);
        outcomes[i] = block != NULL ? '1' : '0';
        free(block);
    }
    return write(STDOUT_FILENO, outcomes, (size_t)count) == count ? 0 : 1;
}
