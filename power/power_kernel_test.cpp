// The power module on a real kernel's cpufreq: the kernel's own ondemand
// governor of a cpufreq-dt policy, read back from sysfs after each call.
// Runs in the 32-bit ARM guest (tools/arm-vm.sh); it changes CPU 0's
// governor, so it is not a CTest test of the host.

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "host_env.h"
#include "kernel_cpufreq.h"
#include "power_test_support.h"

namespace {

using Strings = std::vector<std::string>;

using cpufreq_sandbox::kGovernorFile;
using kernel_cpufreq::missing_policy;
constexpr const char kOndemandDir[] = "/sys/devices/system/cpu/cpufreq/ondemand/";

std::string ondemand(const std::string &file) {
    return kOndemandDir + file;
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The tuning the module writes on start-up, as the kernel reads it back.
struct Tunable {
    const char *file;
    const char *value;
};
constexpr Tunable kTuning[] = {
    {"sampling_rate", "50000"},
    {"up_threshold", "90"},
    {"io_is_busy", "1"},
    {"sampling_down_factor", "4"},
};

const std::string kMissingDownDifferential =
    error_line("Error opening /sys/devices/system/cpu/cpufreq/ondemand/down_differential: No such "
               "file or directory");
const std::string kMissingBoostpulse =
    error_line("Can't open /sys/devices/system/cpu/cpufreq/ondemand/boostpulse: No such file or "
               "directory");

} // namespace

// Each test starts with a fresh ondemand folder (kernel defaults) and a fresh
// copy of the module, loaded as the platform loads it. The governor found at
// start is put back at the end.
class KernelPowerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        problem_ = missing_policy();
        if (problem_.empty()) original_governor_ = kernel_cpufreq::read(kGovernorFile);
    }
    static void TearDownTestSuite() {
        if (problem_.empty()) kernel_cpufreq::write(kGovernorFile, original_governor_);
    }

    void SetUp() override {
        if (!problem_.empty()) {
            if (getenv("CI") != nullptr) FAIL() << "CI needs a cpufreq-dt policy: " << problem_;
            GTEST_SKIP() << "skipped: " << problem_ << " (run it in tools/arm-vm.sh's guest)";
        }
        ASSERT_NO_FATAL_FAILURE(switch_governor("performance"));
        ASSERT_NO_FATAL_FAILURE(switch_governor("ondemand"));
        ASSERT_TRUE(exists(kOndemandDir));
        loaded_ = std::make_unique<harness::LoadedModule>(POWER_MODULE_PATH);
        ASSERT_TRUE(loaded_->ok()) << loaded_->error();
        module_ = loaded_->record<PowerModuleRecord>();
        log_ = std::make_unique<harness::LogCapture>();
    }

    void TearDown() override {
        log_.reset();
        if (module_ != nullptr && module_->pulse_fd >= 0) close(module_->pulse_fd);
        module_ = nullptr;
        loaded_.reset();
    }

    void switch_governor(const std::string &name) {
        int err = kernel_cpufreq::write(kGovernorFile, name);
        ASSERT_EQ(err, 0) << "governor " << name << ": " << strerror(err);
        ASSERT_EQ(kernel_cpufreq::read(kGovernorFile), name);
    }

    void init() { module_->base.init(&module_->base); }
    void set_interactive(int on) { module_->base.setInteractive(&module_->base, on); }
    void hint(int hint) {
        module_->base.powerHint(&module_->base, static_cast<power_hint_t>(hint), nullptr);
    }

    void expect_tuning_read_back(const char *when) {
        for (const Tunable &t : kTuning)
            EXPECT_EQ(kernel_cpufreq::read(ondemand(t.file)), t.value) << t.file << " " << when;
    }

    static std::string problem_;
    static std::string original_governor_;
    std::unique_ptr<harness::LoadedModule> loaded_;
    PowerModuleRecord *module_ = nullptr;
    std::unique_ptr<harness::LogCapture> log_;
};

std::string KernelPowerTest::problem_;
std::string KernelPowerTest::original_governor_;

// The kernel's ondemand folder starts with its own defaults, none of which is
// the module's value: a read-back then shows the module's write.
TEST_F(KernelPowerTest, FreshFolderHoldsKernelDefaults) {
    for (const Tunable &t : kTuning) {
        std::string value = kernel_cpufreq::read(ondemand(t.file));
        EXPECT_NE(value, t.value) << t.file;
        EXPECT_EQ(value.find('<'), std::string::npos) << t.file << ": " << value;
    }
}

// Start-up writes the tuning the mainline governor takes; the file it lacks
// fails with the kernel's own error, logged with its path.
TEST_F(KernelPowerTest, InitTunesTheKernelsOndemand) {
    init();
    expect_tuning_read_back("after init");
    EXPECT_EQ(log_->take_lines(), Strings{kMissingDownDifferential});
}

TEST_F(KernelPowerTest, ScreenChangesTheSamplingPeriod) {
    init();
    log_->take_lines();
    struct {
        int on;
        const char *sampling_rate;
    } steps[] = {{0, "500000"}, {1, "50000"}, {0, "500000"}, {0, "500000"}, {1, "50000"}};
    for (const auto &step : steps) {
        set_interactive(step.on);
        EXPECT_EQ(kernel_cpufreq::read(ondemand("sampling_rate")), step.sampling_rate)
            << "on=" << step.on;
        EXPECT_EQ(log_->take_lines(), Strings{}) << "on=" << step.on;
    }
    EXPECT_EQ(kernel_cpufreq::read(ondemand("up_threshold")), "90");
}

// The mainline governor has no boostpulse file: the first hint reports the
// failed open, later ones stay quiet, and no descriptor is kept.
TEST_F(KernelPowerTest, MissingBoostpulseIsReportedOnce) {
    init();
    log_->take_lines();
    hint(2);
    EXPECT_EQ(log_->take_lines(), Strings{kMissingBoostpulse});
    hint(4);
    hint(2);
    hint(3); // not a boost hint: nothing is opened
    EXPECT_EQ(log_->take_lines(), Strings{});
    EXPECT_EQ(module_->pulse_fd, -1);
    EXPECT_EQ(module_->pulse_failure_noted, 1);
    expect_tuning_read_back("after the hints");
}

// Under a governor the module does not tune, start-up and screen changes
// write nothing and log nothing (a write into a missing ondemand folder
// would log its failed open); a boost hint says there is no boostpulse.
class UnsupportedGovernorTest : public KernelPowerTest,
                                public ::testing::WithParamInterface<const char *> {};

TEST_P(UnsupportedGovernorTest, IsLeftAlone) {
    const std::string governor = GetParam();
    ASSERT_NO_FATAL_FAILURE(switch_governor(governor));
    ASSERT_FALSE(exists(kOndemandDir));
    init();
    set_interactive(0);
    set_interactive(1);
    EXPECT_EQ(log_->take_lines(), Strings{});
    hint(2);
    hint(4);
    EXPECT_EQ(log_->take_lines(),
              Strings{error_line("No boostpulse interface for governor '" + governor + "'")});
    EXPECT_EQ(kernel_cpufreq::read(kGovernorFile), governor);
    EXPECT_FALSE(exists(kOndemandDir));
}

INSTANTIATE_TEST_SUITE_P(Kernel, UnsupportedGovernorTest,
                         ::testing::Values("performance", "schedutil"));

// Switching away removes the ondemand folder and switching back brings it
// with the kernel's defaults; the next start-up writes the tuning again.
TEST_F(KernelPowerTest, SwitchBackToOndemandNeedsTuningAgain) {
    std::string default_threshold = kernel_cpufreq::read(ondemand("up_threshold"));
    init();
    expect_tuning_read_back("after the first init");
    ASSERT_NO_FATAL_FAILURE(switch_governor("performance"));
    EXPECT_FALSE(exists(kOndemandDir));
    ASSERT_NO_FATAL_FAILURE(switch_governor("ondemand"));
    EXPECT_EQ(kernel_cpufreq::read(ondemand("up_threshold")), default_threshold);
    EXPECT_NE(kernel_cpufreq::read(ondemand("sampling_rate")), "50000");
    log_->take_lines();
    init();
    expect_tuning_read_back("after the second init");
    EXPECT_EQ(log_->take_lines(), Strings{kMissingDownDifferential});
}

// The module reads the governor's name on start-up and on a boost hint only:
// a screen change after a switch away still aims at the ondemand folder,
// which the kernel has removed, and the failed open is logged.
TEST_F(KernelPowerTest, ScreenChangeAfterSwitchAwayFindsNoFolder) {
    init();
    log_->take_lines();
    ASSERT_NO_FATAL_FAILURE(switch_governor("performance"));
    set_interactive(0);
    EXPECT_EQ(log_->take_lines(),
              Strings{error_line("Error opening /sys/devices/system/cpu/cpufreq/ondemand/"
                                 "sampling_rate: No such file or directory")});
    EXPECT_EQ(kernel_cpufreq::read(kGovernorFile), "performance");
}

// The module loaded once over a long life on the kernel's governor: hints 2
// and 4 (a tenth of the fake tree's million: on mainline ondemand, which has
// no pulse file, each costs the emulated machine a read of the governor and
// a failed open), ten thousand screen changes, and a hundred round trips to
// performance and back. Descriptors and anonymous memory are the same at
// the end as after the first thousand hints; the log says the missing pulse
// file once, and nothing after.
TEST_F(KernelPowerTest, LongRunStaysFlat) {
    constexpr long kHints = 100000;
    constexpr long kFirstHints = 1000;
    constexpr int kScreenChanges = 10000;
    constexpr int kRounds = 100;
    constexpr int kScreenPerRound = kScreenChanges / kRounds;
    long made = 0;
    auto hints = [&](long count) {
        for (long i = 0; i < count; ++i, ++made)
            hint(made % 2 == 0 ? 2 : 4);
    };
    init();
    log_->take_lines();
    hints(kFirstHints);
    EXPECT_EQ(log_->take_lines(), Strings{kMissingBoostpulse});
    const int fds = harness::open_fds();
    const long resident = harness::status_kb("self", "VmRSS");
    const long anonymous = harness::status_kb("self", "RssAnon");
    const long per_screen = (kHints - kFirstHints) / kScreenChanges;
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kScreenPerRound; ++i) {
            set_interactive(i % 2);
            hints(per_screen);
        }
        ASSERT_NO_FATAL_FAILURE(switch_governor("performance"));
        hints(1);
        ASSERT_NO_FATAL_FAILURE(switch_governor("ondemand"));
    }
    hints(kHints - made);
    const Strings said = log_->take_lines();
    const int fds_end = harness::open_fds();
    const long resident_end = harness::status_kb("self", "VmRSS");
    const long anonymous_end = harness::status_kb("self", "RssAnon");
    printf("after %ld hints: %d descriptors, %ld kB resident (%ld kB anonymous), 1 log line\n",
           kFirstHints, fds, resident, anonymous);
    printf("after %ld hints, %d screen changes, %d governor round trips: %d descriptors, %ld kB "
           "resident (%ld kB anonymous), %zu log lines more\n",
           made, kScreenChanges, kRounds, fds_end, resident_end, anonymous_end, said.size());
    EXPECT_EQ(fds_end, fds);
    EXPECT_EQ(anonymous_end, anonymous);
    EXPECT_TRUE(said.empty()) << ::testing::PrintToString(said);
}
