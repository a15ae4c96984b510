// The module over a long life, loaded once as the power service keeps it: a
// million hints 2 and 4, ten thousand screen changes, and the governor
// changed a hundred times under it, each time so that the open pulse file
// fails its next write and the module reopens. Its open descriptors and
// resident memory are the same at the end as after its first thousand
// hints, and its log grows by the lines of each round trip only.

#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "host_env.h"
#include "power_test_support.h"

namespace {

using cpufreq_sandbox::attribute_path;
using Strings = std::vector<std::string>;

constexpr int kGovernorRounds = 100;
constexpr long kHints = 1000000;
constexpr int kScreenChanges = 10000;
constexpr long kFirstHints = 1000;

// This process's resident memory in kB: all of it, and its anonymous part
// (heap and stacks, where a leak grows; the rest is pages of code and files
// first used).
long resident_kb(const char *field) {
    return harness::status_kb("self", field);
}

long file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Writes past `bytes` of any file fail with EFBIG from now on (SIGXFSZ
// ignored); -1: no limit again.
void limit_file_size(long bytes) {
    rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = bytes < 0 ? limit.rlim_max : static_cast<rlim_t>(bytes);
    setrlimit(RLIMIT_FSIZE, &limit);
}

class PowerLongRunTest : public PowerModuleTest {
protected:
    // Hints 2 and 4 in turn, with data now and then.
    void hints(long count) {
        for (long i = 0; i < count; ++i, ++made_)
            hint(made_ % 2 == 0 ? 2 : 4,
                 made_ % 7 == 0 ? reinterpret_cast<void *>(static_cast<uintptr_t>(made_ % 1000))
                                : nullptr);
    }

    // The governor leaves for performance and comes back, as a kernel does
    // it: the pulse file open in the old governor's folder fails its next
    // write (here past the file size limit), the module finds no pulse for
    // performance, then opens the fresh folder's.
    void governor_round_trip() {
        const std::string pulse = attribute_path("ondemand/boostpulse");
        cpufreq_sandbox::write_file(cpufreq_sandbox::kGovernorFile, "performance\n");
        limit_file_size(file_size(pulse));
        hints(2);
        limit_file_size(-1);
        cpufreq_sandbox::remove_file(pulse);
        cpufreq_sandbox::write_file(pulse, "");
        cpufreq_sandbox::write_file(cpufreq_sandbox::kGovernorFile, "ondemand\n");
        hints(1);
    }

    long made_ = 0;
};

TEST_F(PowerLongRunTest, DescriptorsMemoryAndLogStayFlat) {
    signal(SIGXFSZ, SIG_IGN);
    cpufreq_sandbox::build_tree("ondemand\n");
    init();
    hints(kFirstHints);
    const int fds = harness::open_fds();
    const long resident = resident_kb("VmRSS"), anonymous = resident_kb("RssAnon");
    const size_t start_lines = log_->take_lines().size();

    const Strings round_lines = {
        error_line("Error writing to boostpulse: File too large"),
        error_line("No boostpulse interface for governor 'performance'"),
        debug_line("Opened ondemand boostpulse interface"),
    };
    size_t lines = 0;
    const long per_round = (kHints - kFirstHints) / kGovernorRounds;
    for (int round = 0; round < kGovernorRounds; ++round) {
        for (int i = 0; i < kScreenChanges / kGovernorRounds; ++i) {
            set_interactive(i % 2);
            hints(per_round / (kScreenChanges / kGovernorRounds));
        }
        governor_round_trip();
        const Strings said = log_->take_lines();
        lines += said.size();
        if (said != round_lines) {
            ADD_FAILURE() << "round " << round << " said:\n" << ::testing::PrintToString(said);
            break;
        }
    }
    hints(kHints - made_);

    const int fds_end = harness::open_fds();
    const long resident_end = resident_kb("VmRSS"), anonymous_end = resident_kb("RssAnon");
    printf("after %ld hints: %d descriptors, %ld kB resident (%ld kB anonymous), %zu log lines\n",
           kFirstHints, fds, resident, anonymous, start_lines);
    printf("after %ld hints, %d screen changes, %d governor round trips: %d descriptors, %ld kB "
           "resident (%ld kB anonymous), %zu log lines more\n",
           made_, kScreenChanges, kGovernorRounds, fds_end, resident_end, anonymous_end, lines);
    EXPECT_EQ(made_, kHints);
    EXPECT_EQ(fds_end, fds);
    EXPECT_EQ(anonymous_end, anonymous);
    EXPECT_EQ(lines, round_lines.size() * kGovernorRounds);
    EXPECT_TRUE(log_->take_lines().empty());
}

} // namespace
