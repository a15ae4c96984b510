// No entry point allocates: the C library's allocator is wrapped here, and
// every allocation made while an entry point runs is counted.

#include <stdlib.h>

#include <atomic>
#include <functional>
#include <new>

#include "power_test_support.h"

// The wrappers below forward to these glibc entry points. Calling malloc from inside the replaced
// malloc would recurse without end.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *__libc_memalign(size_t, size_t);

namespace {
// Both are atomic because allocations can come from any thread, and constant-initialised, so the
// wrappers can already use them for allocations made before main.
std::atomic<bool> counting{false};
std::atomic<int> allocations{0};
// Runs inside the allocator, so it must not allocate itself.
void note() {
    if (counting) allocations++;
}
} // namespace

extern "C" void *malloc(size_t n) {
    note();
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t size) {
    note();
    return __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, size_t n) {
    note();
    return __libc_realloc(p, n);
}
extern "C" void *memalign(size_t align, size_t n) {
    note();
    return __libc_memalign(align, n);
}

namespace {

// The count is reset first and the flag is up only around the call. `call` is taken by value:
// copying a std::function may allocate, but that copy is made before counting starts.
template <typename F> int allocations_in(F call) {
    allocations = 0;
    counting = true;
    call();
    counting = false;
    return allocations;
}

} // namespace

// The steps build on each other and must keep their order: start-up loads the name, the first hint
// opens the pulse file, the next finds it open.
TEST_F(PowerModuleTest, NoEntryPointAllocates) {
    cpufreq_sandbox::build_tree("ondemand\n");
    auto nothing = [] {};
    // The open descriptor still refers to the old file, so it is closed and set to -1; the next
    // hint then reopens the path, which now leads to /dev/full.
    auto failing_pulse_file = [&] {
        close(module_->pulse_fd);
        module_->pulse_fd = -1;
        cpufreq_sandbox::replace_with_link(cpufreq_sandbox::attribute_path("ondemand/boostpulse"),
                                           "/dev/full");
    };
    auto no_governor_file = [] { cpufreq_sandbox::remove_file(cpufreq_sandbox::kGovernorFile); };
    struct Step {
        const char *name;
        std::function<void()> prepare;
        std::function<void()> call;
    } steps[] = {
        {"start-up", nothing, [&] { init(); }},
        {"screen off", nothing, [&] { set_interactive(0); }},
        {"screen on", nothing, [&] { set_interactive(1); }},
        {"first hint: open and tune", nothing, [&] { hint(2, nullptr); }},
        {"hint with the file open", nothing, [&] { hint(4, reinterpret_cast<void *>(500)); }},
        {"ignored hint", nothing, [&] { hint(1, nullptr); }},
        {"failing pulse", failing_pulse_file, [&] { hint(2, nullptr); }},
        {"missing governor file", no_governor_file,
         [&] {
             init();
             hint(2, nullptr);
         }},
    };
    for (Step &s : steps) {
        // Preparation runs outside the counted window, since building paths and links may
        // allocate.
        s.prepare();
        EXPECT_EQ(allocations_in(s.call), 0) << s.name;
    }
    log_->take_lines();
}
