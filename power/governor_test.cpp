// Governor detection and tuning on their own: reading the governor name, and
// what each tuning operation writes, in which order, and what it logs.

#include "governor.h"

#include <sys/stat.h>

#include "power_test_support.h"

using cpufreq_sandbox::attribute_path;
using cpufreq_sandbox::build_tree;
using cpufreq_sandbox::kGovernorFile;
using cpufreq_sandbox::take_writes;
using cpufreq_sandbox::watch;
using Strings = std::vector<std::string>;

namespace {

// The governor tests need no module: they call the operations directly, in
// the same sandbox, with the log captured.
class GovernorTest : public PowerModuleTest {};

// The recognised kind is dropped here; only the copied name matters. Returning `name` builds a
// std::string from the local array before that array goes out of scope.
std::string loaded_name() {
    char name[kGovernorNameSize];
    current_governor(name);
    return name;
}

} // namespace

// The rows share one process, so each load must replace the name the row before it left. Only line
// ends at the end are cut: "x\ny\n" keeps its inner one. The buffer's 20 bytes hold 19 characters
// and the terminator, so "ondemandinteractive" (19) just fits, while "a_governor_of_twenty" (20)
// loses its last letter.
TEST_F(GovernorTest, LoadReadsTheNameWithoutLineEnds) {
    struct Case {
        const char *file;
        const char *name;
        GovernorKind kind;
    } cases[] = {
        {"ondemand\n", "ondemand", GovernorKind::kOndemand},
        {"ondemand\r\n", "ondemand", GovernorKind::kOndemand},
        {"interactive\n\n\r", "interactive", GovernorKind::kInteractive},
        {"interactivex", "interactivex", GovernorKind::kInteractive},
        {"ondemandinteractive\n", "ondemandinteractive", GovernorKind::kOndemand},
        {"Ondemand\n", "Ondemand", GovernorKind::kUnsupported},
        {"interactiv\n", "interactiv", GovernorKind::kUnsupported},
        {"", "", GovernorKind::kUnsupported},
        {"\n", "", GovernorKind::kUnsupported},
        {"a_governor_of_twenty\n", "a_governor_of_twent", GovernorKind::kUnsupported},
        {"x\ny\n", "x\ny", GovernorKind::kUnsupported},
    };
    build_tree("");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        cpufreq_sandbox::write_file(kGovernorFile, c.file);
        // Success is expected for the empty file too: reading no bytes is a valid load that leaves
        // an empty name, unlike a failed load, which keeps the old one.
        EXPECT_EQ(load_governor_name(), 0);
        EXPECT_EQ(loaded_name(), c.name);
        char name[kGovernorNameSize];
        EXPECT_EQ(current_governor(name), c.kind);
    }
    EXPECT_EQ(log_->take_lines(), Strings{});
}

// Takes both ways a load can fail, at the open and at the read. A supported name is loaded first,
// so a buffer cleared or half overwritten by a failure would show up as a changed name.
TEST_F(GovernorTest, FailedLoadKeepsTheEarlierName) {
    build_tree("interactive\n");
    ASSERT_EQ(load_governor_name(), 0);

    cpufreq_sandbox::remove_file(kGovernorFile);
    EXPECT_EQ(load_governor_name(), -1);
    EXPECT_EQ(loaded_name(), "interactive");
    // Taking the lines also empties the log, so the check after the second failure sees the read
    // error alone.
    EXPECT_EQ(log_->take_lines(), Strings{error_line(std::string("Error opening ") + kGovernorFile +
                                                     ": No such file or directory")});

    // A folder opens but can't be read.
    ASSERT_EQ(mkdir(kGovernorFile, 0755), 0);
    EXPECT_EQ(load_governor_name(), -1);
    EXPECT_EQ(loaded_name(), "interactive");
    EXPECT_EQ(log_->take_lines(), Strings{error_line(std::string("Error reading from ") +
                                                     kGovernorFile + ": Is a directory")});
}

TEST_F(GovernorTest, AttributeWriteIsTheExactBytesOrALoggedFailure) {
    build_tree("");
    watch();
    write_cpufreq_attribute(attribute_path("ondemand/up_threshold").c_str(), "90");
    EXPECT_EQ(take_writes(), Strings{"ondemand/up_threshold=90"});

    // Never created: a missing attribute is an open failure.
    std::string missing = attribute_path("ondemand/no_such_attribute");
    write_cpufreq_attribute(missing.c_str(), "1");
    // stat must fail after the attempted write: had the open been able to create files, a mistyped
    // attribute would turn into a new file and the error would go unnoticed.
    struct stat st;
    EXPECT_NE(stat(missing.c_str(), &st), 0);
    std::string full = attribute_path("ondemand/io_is_busy");
    // /dev/full accepts an open but refuses each write with ENOSPC, which reaches the write
    // failure without needing a full disk.
    cpufreq_sandbox::replace_with_link(full, "/dev/full");
    write_cpufreq_attribute(full.c_str(), "1");
    EXPECT_EQ(log_->take_lines(),
              (Strings{error_line("Error opening " + missing + ": No such file or directory"),
                       error_line("Error writing to " + full + ": No space left on device")}));
}

// The missing file is the second of the four interactive tunables. The two after it must still be
// written, in their usual order, and the gap must show as one error line.
TEST_F(GovernorTest, TuningGoesOnPastAMissingAttribute) {
    build_tree("interactive\n");
    cpufreq_sandbox::remove_file(attribute_path("interactive/min_sample_time"));
    // tune_governor works from the name in the process-wide buffer and does not read the governor
    // file, so the load has to come first.
    ASSERT_EQ(load_governor_name(), 0);
    watch();
    tune_governor();
    EXPECT_EQ(take_writes(),
              (Strings{"interactive/timer_rate=30000", "interactive/hispeed_freq=1134000",
                       "interactive/above_hispeed_delay=30000"}));
    EXPECT_EQ(log_->take_lines(),
              Strings{error_line("Error opening " + attribute_path("interactive/min_sample_time") +
                                 ": No such file or directory")});
}
