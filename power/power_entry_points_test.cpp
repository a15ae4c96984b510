// The power module loaded as the platform loads it: the record, start-up,
// screen changes and boost pulses, checked file by file and log line by line.

#include <fcntl.h>
#include <hardware/hardware.h>
#include <linux/capability.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bounds.h"
#include "host_env.h"
#include "power_test_support.h"

using cpufreq_sandbox::attribute_path;
using cpufreq_sandbox::build_tree;
using cpufreq_sandbox::Event;
using cpufreq_sandbox::take_events;
using cpufreq_sandbox::take_writes;
using cpufreq_sandbox::watch;
using Strings = std::vector<std::string>;

namespace {

// Listed in the order the module writes them, because the tests compare whole sequences. The
// sampling period comes first, with its screen-on value.
const Strings kOndemandTuning = {
    "ondemand/sampling_rate=50000",    "ondemand/up_threshold=90",      "ondemand/io_is_busy=1",
    "ondemand/sampling_down_factor=4", "ondemand/down_differential=10",
};
const Strings kInteractiveTuning = {
    "interactive/timer_rate=30000",
    "interactive/min_sample_time=90000",
    "interactive/hispeed_freq=1134000",
    "interactive/above_hispeed_delay=30000",
};
const std::string kMissingGovernorLine =
    error_line("Error opening /sys/devices/system/cpu/cpu0/cpufreq/scaling_governor: No such "
               "file or directory");

// Packs a number into the pointer argument of a hint; the module casts it back and does not
// dereference it.
void *data_value(uintptr_t value) {
    return reinterpret_cast<void *>(value);
}

// While alive, this thread opens files as an unprivileged opener would: the
// permission bits count (root's override of them is dropped), so a write-only
// file refuses any open that asks to read.
class FilePermissionsCount {
public:
    // Capability version 3 spreads each set over two 32-bit words, and both overrides lie in the
    // first. Only the effective bits are cleared: the permitted set stays as it was, which is what
    // lets the destructor raise them again.
    FilePermissionsCount() {
        syscall(SYS_capget, &header_, saved_);
        __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
        dropped[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        EXPECT_EQ(syscall(SYS_capset, &header_, dropped), 0) << strerror(errno);
    }
    ~FilePermissionsCount() { syscall(SYS_capset, &header_, saved_); }

private:
    // Pid 0 stands for the calling thread, so other threads keep their capabilities.
    __user_cap_header_struct header_ = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2] = {};
};

// The first list is taken by value and extended, so the shared constants passed in stay unchanged.
Strings concat(Strings a, const Strings &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST_F(PowerModuleTest, RecordHeaderIsTheModulesOwn) {
    const hw_module_t &common = module_->base.common;
    // Comparing the raw bytes as well as the constant pins the tag's byte order in memory, not
    // just its value.
    const unsigned char tag_bytes[] = {0x54, 0x4D, 0x57, 0x48};
    EXPECT_EQ(memcmp(&common.tag, tag_bytes, 4), 0);
    EXPECT_EQ(common.tag, HARDWARE_MODULE_TAG);
    EXPECT_EQ(common.module_api_version, 0x0002);
    EXPECT_EQ(common.hal_api_version, 0x0100);
    EXPECT_STREQ(common.id, "power");
    EXPECT_STREQ(common.name, "VQ Power HAL");
    EXPECT_STREQ(common.author, "The Velmora Project");
    ASSERT_NE(common.methods, nullptr);
    EXPECT_EQ(common.methods->open, nullptr);
    EXPECT_EQ(common.dso, nullptr);
    for (uintptr_t word : common.reserved)
        EXPECT_EQ(word, 0u);
    EXPECT_NE(module_->base.init, nullptr);
    EXPECT_NE(module_->base.setInteractive, nullptr);
    EXPECT_NE(module_->base.powerHint, nullptr);
    EXPECT_EQ(module_->pulse_fd, -1);
    EXPECT_EQ(module_->pulse_failure_noted, 0);
    // The offsets hold for 4-byte pointers only. The three entry points start at 128 and take 3 *
    // 4 = 12 bytes, which puts the mutex, the first field after the base record, at 140.
    if (sizeof(void *) == 4) {
        const char *base = reinterpret_cast<const char *>(module_);
        EXPECT_EQ(reinterpret_cast<const char *>(&module_->base.init) - base, 128);
        EXPECT_EQ(reinterpret_cast<const char *>(&module_->hint_mutex) - base, 140);
    }
}

struct StartUpCase {
    const char *name;
    const char *governor_file; // nullptr: no governor file
    Strings writes;
    Strings log;
};

TEST_F(PowerModuleTest, StartUpTunesTheRunningGovernor) {
    const StartUpCase cases[] = {
        {"ondemand", "ondemand\n", kOndemandTuning, {}},
        {"ondemand with CR LF", "ondemand\r\n", kOndemandTuning, {}},
        {"interactive", "interactive\n", kInteractiveTuning, {}},
        {"interactive prefix", "interactive_v2\n", kInteractiveTuning, {}},
        {"ondemand prefix", "ondemandx", kOndemandTuning, {}},
        {"unsupported", "performance\n", {}, {}},
        {"empty", "", {}, {}},
        {"missing governor file", nullptr, {}, {kMissingGovernorLine}},
    };
    for (const StartUpCase &c : cases) {
        SCOPED_TRACE(c.name);
        // GoogleTest makes one fixture for the whole test, so each row renews it by hand. A failed
        // load keeps the earlier name, so the missing-file row can expect no writes only if no
        // supported name is left over.
        TearDown();
        SetUp();
        build_tree(c.governor_file ? c.governor_file : "");
        if (!c.governor_file) cpufreq_sandbox::remove_file(cpufreq_sandbox::kGovernorFile);
        // Watching starts once the tree is ready, so that only what the module does is recorded.
        watch();
        init();
        EXPECT_EQ(take_writes(), c.writes);
        EXPECT_EQ(log_->take_lines(), c.log);
    }
}

// The row with 7 shows that any nonzero value means on; an unsupported governor gets no write and
// no log line.
TEST_F(PowerModuleTest, ScreenChangesWriteTheSamplingPeriodOnly) {
    struct Case {
        const char *governor;
        int on;
        Strings writes;
    } cases[] = {
        {"ondemand\n", 0, {"ondemand/sampling_rate=500000"}},
        {"ondemand\n", 1, {"ondemand/sampling_rate=50000"}},
        {"ondemand\n", 7, {"ondemand/sampling_rate=50000"}},
        {"interactive\n", 0, {"interactive/timer_rate=500000"}},
        {"interactive\n", 1, {"interactive/timer_rate=30000"}},
        {"userspace\n", 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.governor) + " on=" + std::to_string(c.on));
        TearDown();
        SetUp();
        build_tree(c.governor);
        // Start-up has to run first, as it loads the name the screen change acts on. It comes
        // before watch() so that its tuning writes are not counted.
        init();
        watch();
        set_interactive(c.on);
        // The governor file is not read again: only the one write happens.
        Strings writes;
        // All events are examined, not just writes, because a fresh read of the governor file
        // would not appear among the writes.
        for (const Event &e : take_events()) {
            EXPECT_NE(e.file, "scaling_governor") << e.what;
            if (e.what == "write") writes.push_back(e.file + "=" + e.data);
        }
        EXPECT_EQ(writes, c.writes);
        EXPECT_EQ(log_->take_lines(), Strings{});
    }
}

// The file changes to ondemand after start-up, yet the screen change still writes interactive's
// timer_rate: only a new load, at start-up or when a hint opens the pulse file, updates the name.
TEST_F(PowerModuleTest, ScreenChangeActsOnTheNameLastLoaded) {
    build_tree("interactive\n");
    init();
    cpufreq_sandbox::write_file(cpufreq_sandbox::kGovernorFile, "ondemand\n");
    watch();
    set_interactive(0);
    EXPECT_EQ(take_writes(), Strings{"interactive/timer_rate=500000"});
}

// Pins the full order of a first hint: load the name, open boostpulse, tune, then pulse. There is
// no close event for boostpulse, since its descriptor is kept for later hints.
TEST_F(PowerModuleTest, FirstHintOpensBoostpulseRetunesAndPulses) {
    build_tree("ondemand\n");
    watch();
    hint(2, nullptr);
    Strings expected = {"scaling_governor:open", "scaling_governor:read", "scaling_governor:close",
                        "ondemand/boostpulse:open"};
    // Each tunable is opened, written and closed by itself: "ondemand/up_threshold=90" becomes
    // "ondemand/up_threshold:open", the write, then "ondemand/up_threshold:close".
    for (const std::string &w : kOndemandTuning) {
        std::string file = w.substr(0, w.find('='));
        expected.insert(expected.end(), {file + ":open", w, file + ":close"});
    }
    expected.push_back("ondemand/boostpulse=1");
    Strings seen;
    for (const Event &e : take_events())
        seen.push_back(e.what == "write" ? e.file + "=" + e.data : e.file + ":" + e.what);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(log_->take_lines(), Strings{debug_line("Opened ondemand boostpulse interface")});
    EXPECT_GE(module_->pulse_fd, 0);
    EXPECT_EQ(module_->pulse_failure_noted, 0);
}

TEST_F(PowerModuleTest, LaterHintsWriteOnlyTheirValueToTheOpenFile) {
    build_tree("interactive\n");
    // Gets the opening and tuning out of the way, so that each row below sees a hint with the file
    // already open.
    hint(4, nullptr);
    EXPECT_EQ(log_->take_lines(), Strings{debug_line("Opened interactive boostpulse interface")});
    // The value is the data's low 32 bits read as a signed int, so 0xffffffff is written as -1.
    // Data 0 is a null pointer and gives the default pulse of 1. 0x80000000 is the smallest int,
    // whose magnitude does not fit in an int.
    struct Case {
        int hint;
        uintptr_t data;
        const char *written;
    } cases[] = {
        {4, 500, "500"},
        {2, 0, "1"},
        {2, 0x80000000u, "-2147483648"},
        {4, 0xffffffffu, "-1"},
        {2, 2147483647u, "2147483647"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.written);
        watch();
        hint(c.hint, data_value(c.data));
        std::vector<Event> expected = {{"interactive/boostpulse", "write", c.written}};
        // A single write event is expected: no governor read, no reopening and no tuning.
        EXPECT_EQ(take_events(), expected);
        EXPECT_EQ(log_->take_lines(), Strings{});
    }
}

TEST_F(PowerModuleTest, DataTakesTheLowThirtyTwoBitsOnWideHosts) {
    if (sizeof(void *) < 8) GTEST_SKIP() << "pointers are 32 bits here";
    build_tree("ondemand\n");
    hint(2, nullptr);
    watch();
    // The low half of 0x1ffffffff is 0xffffffff, which is -1 as an int; 0x100000005 below keeps
    // just 5.
    hint(4, data_value(static_cast<uintptr_t>(uint64_t{0x1ffffffff})));
    EXPECT_EQ(take_writes(), Strings{"ondemand/boostpulse=-1"});
    hint(4, data_value(static_cast<uintptr_t>(uint64_t{0x100000005})));
    EXPECT_EQ(take_writes(), Strings{"ondemand/boostpulse=5"});
}

TEST_F(PowerModuleTest, OtherHintsDoNothingAtAll) {
    build_tree("ondemand\n");
    watch();
    // Takes the neighbours of the two handled hints, 2 and 4, along with a negative and the
    // largest int, each with null and non-null data.
    for (int h : {0, 1, 3, 5, 6, -1, 0x7fffffff})
        for (uintptr_t data : {uintptr_t{0}, uintptr_t{500}})
            hint(h, data_value(data));
    EXPECT_EQ(take_events(), std::vector<Event>{});
    EXPECT_EQ(log_->take_lines(), Strings{});
    EXPECT_EQ(module_->pulse_fd, -1);

    // Nor do they take the hint lock: one held elsewhere does not stop them.
    pthread_mutex_lock(&module_->hint_mutex);
    // Atomic because the other thread sets it while this one polls it.
    std::atomic<bool> done{false};
    std::thread other([&] {
        hint(3, nullptr);
        done = true;
    });
    constexpr int kLookAgainMs = 10; // how often `done` is looked at
    // The wait is bounded, so a hint that blocks on the lock becomes a failed check and not a hung
    // test.
    for (int i = 0; i < harness::kInProcessWaitMs / kLookAgainMs && !done; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(kLookAgainMs));
    EXPECT_TRUE(done) << "hint 3 waited for the hint lock";
    // Must come before the join: a thread stuck on the lock could not finish while this one holds
    // it. For the same reason the check above is an EXPECT, which lets the test go on to the
    // unlock.
    pthread_mutex_unlock(&module_->hint_mutex);
    other.join();
}

// With no pulse file open, each hint tries again from the governor file, so a later change to a
// supported governor would be noticed. The flag silences only the repeated log line.
TEST_F(PowerModuleTest, UnsupportedGovernorRereadsEachHintAndReportsOnce) {
    build_tree("performance\n");
    watch();
    for (int i = 0; i < 3; i++) {
        hint(i % 2 ? 4 : 2, nullptr);
        std::vector<Event> expected = {{"scaling_governor", "open", ""},
                                       {"scaling_governor", "read", ""},
                                       {"scaling_governor", "close", ""}};
        EXPECT_EQ(take_events(), expected);
        Strings log;
        if (i == 0) log.push_back(error_line("No boostpulse interface for governor 'performance'"));
        EXPECT_EQ(log_->take_lines(), log) << "hint " << i;
        EXPECT_EQ(module_->pulse_failure_noted, 1);
    }
}

// Unlike a missing boostpulse interface, a failed load is logged on each hint whatever the flag
// says: one line from the loader and one from the hint.
TEST_F(PowerModuleTest, UnreadableGovernorLogsEveryHint) {
    build_tree("");
    cpufreq_sandbox::remove_file(cpufreq_sandbox::kGovernorFile);
    watch();
    for (int i = 0; i < 2; i++) {
        hint(2, nullptr);
        EXPECT_EQ(take_writes(), Strings{});
        EXPECT_EQ(log_->take_lines(),
                  (Strings{kMissingGovernorLine, error_line("Can't read scaling governor.")}));
        EXPECT_EQ(module_->pulse_failure_noted, 1);
    }
}

// The governor is supported here but its file is absent. Tuning follows a successful open, so none
// happens, and the flag set by the first hint keeps the second quiet.
TEST_F(PowerModuleTest, MissingBoostpulseFileIsReportedOncePerEpisode) {
    build_tree("ondemand\n");
    cpufreq_sandbox::remove_file(attribute_path("ondemand/boostpulse"));
    watch();
    for (int i = 0; i < 2; i++) {
        hint(2, nullptr);
        EXPECT_EQ(take_writes(), Strings{}) << "no tuning without a boostpulse file";
        Strings log;
        if (i == 0)
            log.push_back(error_line("Can't open /sys/devices/system/cpu/cpufreq/ondemand/"
                                     "boostpulse: No such file or directory"));
        EXPECT_EQ(log_->take_lines(), log);
    }
    EXPECT_EQ(module_->pulse_fd, -1);
}

TEST_F(PowerModuleTest, FailedPulseClosesTheFileAndTheNextHintReopens) {
    build_tree("ondemand\n");
    cpufreq_sandbox::replace_with_link(attribute_path("ondemand/boostpulse"), "/dev/full");
    watch();
    // Counted before the hint opens anything, so a descriptor leaked on the failure path makes the
    // later count higher.
    int fds_before = harness::open_fds();
    // The open succeeds on /dev/full, so the governor is tuned and the debug line logged before
    // the pulse itself fails.
    hint(2, nullptr);
    EXPECT_EQ(take_writes(), kOndemandTuning);
    EXPECT_EQ(log_->take_lines(),
              (Strings{debug_line("Opened ondemand boostpulse interface"),
                       error_line("Error writing to boostpulse: No space left on device")}));
    EXPECT_EQ(module_->pulse_fd, -1);
    EXPECT_EQ(harness::open_fds(), fds_before) << "the failed descriptor must be closed";

    // A working file again: the next hint re-reads, reopens, re-tunes, pulses.
    cpufreq_sandbox::remove_file(attribute_path("ondemand/boostpulse"));
    cpufreq_sandbox::write_file(attribute_path("ondemand/boostpulse"), "");
    // Puts the sampling period at its screen-off value, so the 50000 expected after the next hint
    // can only come from tuning again.
    set_interactive(0);
    EXPECT_EQ(take_writes(), Strings{"ondemand/sampling_rate=500000"});
    hint(4, data_value(7));
    EXPECT_EQ(take_writes(), concat(kOndemandTuning, {"ondemand/boostpulse=7"}));
    EXPECT_EQ(log_->take_lines(), Strings{debug_line("Opened ondemand boostpulse interface")});
}

// While the descriptor is open a hint does not load the name, so the pulse still goes to the old
// governor's file.
TEST_F(PowerModuleTest, OpenFileHidesAGovernorChangeUntilAWriteFails) {
    build_tree("ondemand\n");
    hint(2, nullptr);
    cpufreq_sandbox::write_file(cpufreq_sandbox::kGovernorFile, "interactive\n");
    watch();
    hint(2, data_value(3));
    EXPECT_EQ(take_writes(), Strings{"ondemand/boostpulse=3"});
}

TEST_F(PowerModuleTest, FailureFlagFollowsItsEpisodes) {
    build_tree("performance\n");
    hint(2, nullptr);
    EXPECT_EQ(module_->pulse_failure_noted, 1);
    cpufreq_sandbox::write_file(cpufreq_sandbox::kGovernorFile, "ondemand\n");
    cpufreq_sandbox::replace_with_link(attribute_path("ondemand/boostpulse"), "/dev/full");
    // Opening the file does not clear the flag; the failed write does, when it closes the
    // descriptor. The flag therefore goes from 1 to 0 here, and the next failure to open is logged
    // as new.
    hint(2, nullptr);
    EXPECT_EQ(module_->pulse_failure_noted, 0) << "cleared once the failing file is closed";
    cpufreq_sandbox::write_file(cpufreq_sandbox::kGovernorFile, "conservative\n");
    // Drops the lines of the two earlier hints, so the check below sees the third one's alone.
    log_->take_lines();
    hint(2, nullptr);
    EXPECT_EQ(log_->take_lines(),
              Strings{error_line("No boostpulse interface for governor 'conservative'")})
        << "a new episode is reported again";
}

// On a device the tunables are write-only to the module (boostpulse is a
// write-only attribute): every one must be opened for writing only.
TEST_F(PowerModuleTest, OpensTunablesWriteOnly) {
    const struct {
        const char *governor;
        Strings tuning;
        const char *opened;
    } cases[] = {
        {"ondemand\n", kOndemandTuning, "Opened ondemand boostpulse interface"},
        {"interactive\n", kInteractiveTuning, "Opened interactive boostpulse interface"},
    };
    for (const auto &c : cases) {
        // Only the sandbox is renewed between rows; the module stays loaded, which is why each row
        // closes the pulse descriptor itself at the end.
        cpufreq_sandbox::reset();
        build_tree(c.governor);
        // Both governors' tunables become write-only, whichever of them runs. The name is cut at
        // '=' to get the path.
        for (const std::string &w : concat(kOndemandTuning, kInteractiveTuning))
            chmod(attribute_path(w.substr(0, w.find('='))).c_str(), 0200);
        chmod(attribute_path("ondemand/boostpulse").c_str(), 0200);
        chmod(attribute_path("interactive/boostpulse").c_str(), 0200);
        watch();
        {
            // The inner scope gives the capabilities back before the checks and the next row's
            // file changes.
            FilePermissionsCount as_unprivileged;
            init();
            hint(2, nullptr);
        }
        // The tuning appears twice, once from start-up and once from the first hint after it opens
        // boostpulse.
        Strings expected = concat(c.tuning, c.tuning);
        // strcspn stops at the newline, so "ondemand\n" yields "ondemand/boostpulse=1".
        expected.push_back(std::string(c.governor, strcspn(c.governor, "\n")) + "/boostpulse=1");
        EXPECT_EQ(take_writes(), expected) << c.governor;
        EXPECT_EQ(log_->take_lines(), Strings{debug_line(c.opened)}) << c.governor;
        ASSERT_GE(module_->pulse_fd, 0) << c.governor;
        // Reads the access mode from the kept descriptor itself, which shows a read-write open
        // even where the permission bits did not refuse it.
        EXPECT_EQ(fcntl(module_->pulse_fd, F_GETFL) & O_ACCMODE, O_WRONLY) << c.governor;
        close(module_->pulse_fd);
        // Without the reset to -1 the next row's hint would take the closed descriptor for an open
        // file and skip opening and tuning.
        module_->pulse_fd = -1;
    }
}
