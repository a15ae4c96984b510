// Test support, preloaded into a program under test (LD_PRELOAD): the C
// library's allocator with one allocation made to fail on purpose. Counting
// starts when main is called, so the loader's and the constructors' work is
// left out. Set by the environment:
//   FAIL_ALLOC_AT=N[,M...] the N-th allocation after main starts returns
//                         null with ENOMEM (0 or unset: none fails); each
//                         number after a comma starts a shortage of its own
//   FAIL_ALLOC_COUNT=K    K allocations in a row fail, from each start on (1
//                         when unset); "all": every one from the first start
//                         on, a shortage that lasts
//   FAIL_ALLOC_IN=SYMBOL  only allocations made while SYMBOL (a dynamic
//                         symbol: a shared library's or the C library's
//                         function) is on the stack count towards N
//   FAIL_ALLOC_ARMED_BY=F counting towards N starts once file F exists: a
//                         test makes it when the run reaches the spot meant
//   FAIL_ALLOC_WINDOWED=1 counting does not start with main: only the
//                         allocations made between the program's calls
//                         fail_alloc_window(1) and fail_alloc_window(0) count
//                         (the report says "windows N", the windows opened)
//   FAIL_ALLOC_REPORT=F   at exit, the blocks still allocated go to file F
//                         as "live N" and the allocations counted as
//                         "allocations N"; the failed one's backtrace as
//                         "failed N", then a frame a line; a fatal signal's
//                         as "signal S", then a frame a line; an end through
//                         _exit (which skips the atexit handlers: libdbus
//                         ends a program so when its bus goes away) as
//                         "exit S", then a frame a line, before the count
// Every allocation goes through malloc, calloc, realloc or the aligned
// forms (operator new and strdup call malloc), which this file replaces and
// passes on to the C library's own.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *pointer);

static atomic_long counted;
static atomic_long live; // blocks allocated and not freed, from the start
static atomic_int counting;
static atomic_int count_written;
static atomic_long windows;
static int windowed;    // FAIL_ALLOC_WINDOWED
static atomic_int busy; // inside a backtrace of our own: its allocations are not counted
// The shortages' starts, in the order given; none when fail_starts is 0.
#define MAX_SHORTAGES 8
static long fail_at[MAX_SHORTAGES];
static int fail_starts;
static long fail_count = 1; // -1: all from the first start on
static const char *fail_in;
static const char *armed_by; // FAIL_ALLOC_ARMED_BY
static atomic_int armed;
static const char *report_path;

// Appends "label N" and the current backtrace to the report.
static void report_frames(const char *label, long number) {
    if (report_path == NULL) return;
    int fd = open(report_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    void *frames[64];
    atomic_fetch_add(&busy, 1);
    int depth = backtrace(frames, 64);
    dprintf(fd, "%s %ld\n", label, number);
    backtrace_symbols_fd(frames, depth, fd);
    atomic_fetch_sub(&busy, 1);
    close(fd);
}

// Whether `fail_in` is on the stack of this allocation.
static int inside_symbol(void) {
    void *frames[64];
    atomic_fetch_add(&busy, 1);
    int depth = backtrace(frames, 64);
    atomic_fetch_sub(&busy, 1);
    for (int i = 1; i < depth; ++i) {
        Dl_info info;
        if (dladdr(frames[i], &info) && info.dli_sname && strcmp(info.dli_sname, fail_in) == 0)
            return 1;
    }
    return 0;
}

// True when this allocation is the one to fail.
static int fails(void) {
    if (!atomic_load(&counting) || atomic_load(&busy)) return 0;
    if (armed_by != NULL && !atomic_load(&armed)) {
        if (access(armed_by, F_OK) != 0) return 0;
        atomic_store(&armed, 1);
    }
    if (fail_in != NULL && !inside_symbol()) return 0;
    long number = atomic_fetch_add(&counted, 1) + 1;
    for (int i = 0; i < fail_starts; ++i) {
        const long start = fail_at[i];
        if (number < start || (fail_count >= 0 && number >= start + fail_count)) continue;
        // The first one's backtrace says where the shortage began.
        if (number == start) report_frames("failed", number);
        errno = ENOMEM;
        return 1;
    }
    return 0;
}

// FAIL_ALLOC_AT's starts, the zeros left out.
static void read_starts(const char *text) {
    while (text != NULL && *text != '\0' && fail_starts < MAX_SHORTAGES) {
        char *end;
        long start = strtol(text, &end, 10);
        if (start > 0) fail_at[fail_starts++] = start;
        text = *end == ',' ? end + 1 : NULL;
    }
}

// A block handed out, counted live.
static void *got(void *pointer) {
    if (pointer != NULL) atomic_fetch_add(&live, 1);
    return pointer;
}

void *malloc(size_t size) {
    return fails() ? NULL : got(__libc_malloc(size));
}
void *calloc(size_t count, size_t size) {
    return fails() ? NULL : got(__libc_calloc(count, size));
}
void *realloc(void *pointer, size_t size) {
    if (fails()) return NULL;
    void *moved = __libc_realloc(pointer, size);
    // A new block, or the old one freed (size 0): the count changes.
    if (pointer == NULL) return got(moved);
    if (moved == NULL && size == 0) atomic_fetch_sub(&live, 1);
    return moved;
}
void free(void *pointer) {
    if (pointer != NULL) atomic_fetch_sub(&live, 1);
    __libc_free(pointer);
}
void *memalign(size_t alignment, size_t size) {
    return fails() ? NULL : got(__libc_memalign(alignment, size));
}
void *aligned_alloc(size_t alignment, size_t size) {
    return memalign(alignment, size);
}
int posix_memalign(void **out, size_t alignment, size_t size) {
    void *pointer = memalign(alignment, size);
    if (pointer == NULL) return ENOMEM;
    *out = pointer;
    return 0;
}

// The count, once: what is allocated after it (exit's own work) is no
// longer counted, nor made to fail.
static void write_count(void) {
    atomic_store(&counting, 0);
    if (report_path == NULL || atomic_exchange(&count_written, 1)) return;
    int fd = open(report_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (windowed) dprintf(fd, "windows %ld\n", atomic_load(&windows));
    dprintf(fd, "live %ld\n", atomic_load(&live));
    dprintf(fd, "allocations %ld\n", atomic_load(&counted));
    close(fd);
}

static void on_fatal_signal(int sig) {
    report_frames("signal", sig);
    signal(sig, SIG_DFL);
    raise(sig);
}

// A program's own window of counted allocations (FAIL_ALLOC_WINDOWED): it
// declares this function weak and calls it when present.
void fail_alloc_window(int open) {
    if (open) atomic_fetch_add(&windows, 1);
    atomic_store(&counting, open != 0);
}

// _exit skips the atexit handlers: its status, its caller and the count are
// reported here.
typedef void (*exit_function)(int);
static exit_function real_exit;
static void report_exit(int status) {
    if (report_path != NULL && !atomic_load(&count_written)) {
        atomic_store(&counting, 0);
        report_frames("exit", status);
        write_count();
    }
}
void _exit(int status) {
    report_exit(status);
    if (real_exit == NULL) real_exit = (exit_function)dlsym(RTLD_NEXT, "_exit");
    real_exit(status);
    for (;;)
        syscall(SYS_exit_group, status);
}
void _Exit(int status) {
    _exit(status);
}

typedef int (*main_function)(int, char **, char **);
static main_function real_main;

static int counted_main(int argc, char **argv, char **envp) {
    if (!windowed) atomic_store(&counting, 1);
    return real_main(argc, argv, envp);
}

// Called by the program's start code with its main: main is wrapped so that
// counting starts there.
int __libc_start_main(main_function main, int argc, char **argv, void (*init)(void),
                      void (*fini)(void), void (*rtld_fini)(void), void *stack_end) {
    typedef int (*start_function)(main_function, int, char **, void (*)(void), void (*)(void),
                                  void (*)(void), void *);
    start_function next = (start_function)dlsym(RTLD_NEXT, "__libc_start_main");
    read_starts(getenv("FAIL_ALLOC_AT"));
    const char *count = getenv("FAIL_ALLOC_COUNT");
    if (count != NULL) fail_count = strcmp(count, "all") == 0 ? -1 : atol(count);
    fail_in = getenv("FAIL_ALLOC_IN");
    armed_by = getenv("FAIL_ALLOC_ARMED_BY");
    report_path = getenv("FAIL_ALLOC_REPORT");
    const char *window = getenv("FAIL_ALLOC_WINDOWED");
    windowed = window != NULL && strcmp(window, "1") == 0;
    real_exit = (exit_function)dlsym(RTLD_NEXT, "_exit");
    // The unwinder is loaded by the first backtrace: before counting starts.
    void *frame;
    backtrace(&frame, 1);
    if (report_path != NULL) {
        atexit(write_count);
        int fatal[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
        for (size_t i = 0; i < sizeof(fatal) / sizeof(fatal[0]); ++i)
            signal(fatal[i], on_fatal_signal);
    }
    real_main = main;
    return next(counted_main, argc, argv, init, fini, rtld_fini, stack_end);
}
