// Backtrace lines parsed, the allocator's own frames passed over, and our
// own frames named by addr2line.

#include "backtrace.h"

#include <stdio.h>
#include <stdlib.h>

#include <cxxabi.h>

#include <map>
#include <mutex>
#include <sstream>

#include "child_process.h"

namespace harness {
namespace {

// A backtrace_symbols_fd() line: "path(symbol+0xoffset) [0xaddress]".
struct Frame {
    std::string path, symbol;
    unsigned long offset = 0;
};

Frame parse_frame(const std::string &line) {
    Frame frame;
    size_t open = line.find('(');
    frame.path = line.substr(0, open);
    if (open == std::string::npos) return frame;
    size_t close = line.find(')', open);
    std::string inside = line.substr(open + 1, close == std::string::npos ? 0 : close - open - 1);
    size_t plus = inside.rfind('+');
    frame.symbol = inside.substr(0, plus);
    if (plus != std::string::npos) frame.offset = strtoul(inside.c_str() + plus + 1, nullptr, 16);
    return frame;
}

std::string base_name(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool system_file(const std::string &path) {
    return path.rfind("/lib", 0) == 0 || path.rfind("/usr/", 0) == 0;
}

bool is_allocator(const Frame &frame) {
    return base_name(frame.path).rfind("libfail_alloc", 0) == 0;
}

// The first frame below the allocator's own (its entry, its report, its
// signal handler).
size_t first_inner(const std::vector<std::string> &frames) {
    size_t at = 0;
    while (at < frames.size() && is_allocator(parse_frame(frames[at])))
        ++at;
    return at;
}

// addr2line's "function (file:line)" for offsets in our own programs and
// libraries, asked once per file and offset; "" where it does not know (or
// is not there, as in the guests).
std::string source_of(const Frame &frame, const std::string &program) {
    static std::mutex mutex;
    static std::map<std::string, std::string> known;
    if (system_file(frame.path) || !frame.symbol.empty() || frame.offset == 0) return "";
    // The program's own frames carry the name it was started with.
    std::string file = frame.path.find('/') == std::string::npos ? program : frame.path;
    if (file.empty()) return "";
    char offset[32];
    snprintf(offset, sizeof(offset), "%#lx", frame.offset - 1); // within the call
    std::string key = file + " " + offset;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = known.find(key);
        if (found != known.end()) return found->second;
    }
    ChildOptions options;
    options.argv = {"addr2line", "-f", "-C", "-s", "-e", file, offset};
    options.search_path = true;
    options.emulated = false;
    options.err = Stream::kNull;
    ChildResult result = run_child(options, kChildWaitMs);
    std::string text;
    std::istringstream lines(result.out);
    std::string function, place;
    if (result.code == 0 && std::getline(lines, function) && std::getline(lines, place) &&
        function != "??")
        text = function + " (" + place + ")";
    std::lock_guard<std::mutex> lock(mutex);
    known[key] = text;
    return text;
}

std::string demangled(const std::string &symbol) {
    int status = -1;
    char *name = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
    std::string text = status == 0 && name != nullptr ? name : symbol;
    free(name);
    return text;
}

// "file: function (source:line)", "file(function+0x1c)" or "file(+0x1c)".
std::string shortened(const Frame &frame, const std::string &program) {
    std::string source = source_of(frame, program);
    if (!source.empty()) return base_name(frame.path) + ": " + source;
    char offset[32];
    snprintf(offset, sizeof(offset), "+%#lx", frame.offset);
    return base_name(frame.path) + "(" + demangled(frame.symbol) + offset + ")";
}

} // namespace

std::vector<std::string> inner_frames(const std::vector<std::string> &frames, size_t count,
                                      const std::string &program) {
    std::vector<std::string> inner;
    for (size_t at = first_inner(frames); at < frames.size() && inner.size() < count; ++at) {
        Frame frame = parse_frame(frames[at]);
        // The frames below main are the C library's start code.
        if (frame.symbol.rfind("__libc_start", 0) == 0) break;
        // The system libraries' unnamed frames say nothing to a reader.
        if (system_file(frame.path) && frame.symbol.empty()) continue;
        inner.push_back(shortened(frame, program));
    }
    return inner;
}

std::string allocator_entry(const std::vector<std::string> &frames) {
    std::string entry;
    for (size_t at = 0, inner = first_inner(frames); at < inner; ++at) {
        Frame frame = parse_frame(frames[at]);
        if (!frame.symbol.empty()) entry = frame.symbol;
    }
    return entry;
}

bool holds_function(const std::vector<std::string> &frames, const std::string &name) {
    for (size_t at = first_inner(frames); at < frames.size(); ++at)
        if (parse_frame(frames[at]).symbol == name) return true;
    return false;
}

std::string joined(const std::vector<std::string> &frames) {
    std::string text;
    for (const std::string &frame : frames)
        text += (text.empty() ? "" : " < ") + frame;
    return text;
}

} // namespace harness
