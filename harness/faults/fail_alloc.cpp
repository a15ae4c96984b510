// Preloading the failing allocator, and reading its report.

#include "fail_alloc.h"

#include <fstream>
#include <sstream>

#include "host_env.h"

namespace harness {

const char *fail_alloc_path() {
    return env_or("FAIL_ALLOC", nullptr);
}

ChildOptions with_alloc_failure(const ChildOptions &options, const AllocFailure &failure,
                                const std::string &report_path) {
    // A copy is extended, so the caller's options can serve further runs with other failures.
    ChildOptions faulty = options;
    const char *allocator = fail_alloc_path();
    faulty.set_env.push_back(std::string("LD_PRELOAD=") + (allocator != nullptr ? allocator : ""));
    // A failure at 3 with then_at {9} gives "3,9"; an `at` of 0 gives "0", which read_starts()
    // drops, so that run only counts.
    std::string starts = std::to_string(failure.at);
    for (long at : failure.then_at)
        starts += "," + std::to_string(at);
    faulty.set_env.push_back("FAIL_ALLOC_AT=" + starts);
    faulty.set_env.push_back("FAIL_ALLOC_COUNT=" + (failure.count == kLasting
                                                        ? std::string("all")
                                                        : std::to_string(failure.count)));
    faulty.set_env.push_back("FAIL_ALLOC_REPORT=" + report_path);
    // The optional variables are set only when asked for: the allocator tests them for null, not
    // for empty, and an empty FAIL_ALLOC_ARMED_BY would name a file that never exists, so nothing
    // would count.
    if (failure.windowed) faulty.set_env.push_back("FAIL_ALLOC_WINDOWED=1");
    if (!failure.in.empty()) faulty.set_env.push_back("FAIL_ALLOC_IN=" + failure.in);
    if (!failure.armed_by.empty())
        faulty.set_env.push_back("FAIL_ALLOC_ARMED_BY=" + failure.armed_by);
    return faulty;
}

bool read_alloc_report(const std::string &path, AllocReport *report) {
    std::ifstream in(path);
    // Without a file, `*report` keeps what it held; otherwise it is reset first, so what the
    // report does not mention keeps its default, such as -1 for a missing count.
    if (!in) return false;
    *report = AllocReport();
    // The list that the lines after a header go to; null while they are to be dropped.
    std::vector<std::string> *frames = nullptr;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        long number = 0;
        // A header is one word and one number up to the line's end, as "failed 5"; other lines
        // fall through as frames.
        if (words >> word >> number && words.eof()) {
            if (word == "allocations" || word == "windows" || word == "live") {
                (word == "windows" ? report->windows
                 : word == "live"  ? report->live
                                   : report->allocations) = number;
                frames = nullptr;
                continue;
            }
            // The first shortage's; a later one's frames are not kept.
            if (word == "failed") {
                // Tested before `failed` is set below: with starts 3 and 9, "failed 9" finds 3
                // there and its frames are dropped.
                frames = report->failed == 0 ? &report->failed_frames : nullptr;
                if (report->failed == 0) report->failed = number;
                continue;
            }
            if (word == "signal") {
                report->signal = static_cast<int>(number);
                frames = &report->signal_frames;
                continue;
            }
            if (word == "exit") {
                report->exit_status = static_cast<int>(number);
                frames = &report->exit_frames;
                continue;
            }
        }
        if (frames != nullptr) frames->push_back(line);
    }
    return true;
}

} // namespace harness
