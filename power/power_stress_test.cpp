// Many threads at the module at once: hints whose pulses keep failing (so the
// boostpulse file is closed and reopened again and again), start-ups that
// rewrite the governor name, and screen changes. Nothing may crash, leak a
// descriptor, write anywhere else, or race (this test also runs under TSan).

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "host_env.h"
#include "power_test_support.h"

using cpufreq_sandbox::attribute_path;
using Strings = std::vector<std::string>;

namespace {

constexpr int kHintThreads = 4;
constexpr int kRounds = 300;

bool known_log_line(const std::string &line) {
    static const char *const prefixes[] = {
        "D/VQ PowerHAL: Opened ondemand boostpulse interface",
        "D/VQ PowerHAL: Opened interactive boostpulse interface",
        "E/VQ PowerHAL: Error writing to boostpulse: No space left on device",
    };
    for (const char *p : prefixes)
        if (line == p) return true;
    return false;
}

} // namespace

TEST_F(PowerModuleTest, ConcurrentHintsStartUpsAndScreenChanges) {
    cpufreq_sandbox::build_tree("ondemand\n");
    cpufreq_sandbox::replace_with_link(attribute_path("ondemand/boostpulse"), "/dev/full");
    cpufreq_sandbox::write_file(attribute_path("ondemand/untouched"), "keep");
    int fds_before = harness::open_fds();

    std::vector<std::thread> threads;
    for (int t = 0; t < kHintThreads; t++) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kRounds; i++)
                hint(i % 3 == 0 ? 3 : (t % 2 ? 2 : 4), reinterpret_cast<void *>(uintptr_t(i)));
        });
    }
    threads.emplace_back([this] {
        for (int i = 0; i < kRounds / 3; i++) {
            init();
            set_interactive(i % 2);
        }
    });
    for (std::thread &t : threads)
        t.join();

    if (module_->pulse_fd >= 0) close(module_->pulse_fd);
    module_->pulse_fd = -1;
    EXPECT_EQ(harness::open_fds(), fds_before) << "descriptor leak";
    EXPECT_EQ(cpufreq_sandbox::read_file(attribute_path("ondemand/untouched")), "keep");
    EXPECT_EQ(cpufreq_sandbox::read_file(attribute_path("interactive/timer_rate")), "");

    // Files are never truncated, so a longer earlier value may show through
    // a shorter later one; every byte still comes from the file's values.
    const std::pair<const char *, std::set<std::string>> files[] = {
        {"ondemand/sampling_rate", {"50000", "500000"}},
        {"ondemand/up_threshold", {"90"}},
        {"ondemand/io_is_busy", {"1"}},
        {"ondemand/sampling_down_factor", {"4"}},
        {"ondemand/down_differential", {"10"}},
    };
    for (const auto &f : files)
        EXPECT_EQ(f.second.count(cpufreq_sandbox::read_file(attribute_path(f.first))), 1u)
            << f.first;

    Strings lines = log_->take_lines();
    EXPECT_FALSE(lines.empty());
    for (const std::string &line : lines)
        EXPECT_TRUE(known_log_line(line)) << line;
    long opened = std::count(lines.begin(), lines.end(),
                             "D/VQ PowerHAL: Opened ondemand boostpulse interface");
    long failed = std::count(lines.begin(), lines.end(),
                             "E/VQ PowerHAL: Error writing to boostpulse: No space left on device");
    EXPECT_EQ(opened, failed) << "each opening is followed by exactly one failed pulse";
}
