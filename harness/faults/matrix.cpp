// The matrix counted, printed and written.

#include "matrix.h"

#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "host_env.h"

namespace harness {

void FaultMatrix::add_row(const std::string &row, const std::string &where,
                          const Verdict &verdict) {
    ++runs_;
    // The first run under a row name creates its counts, all zero.
    Counts &counts = rows_[row];
    switch (verdict.kind) {
    case Verdict::Kind::kSame: ++counts.same; break;
    case Verdict::Kind::kFailure: ++counts.failure; break;
    case Verdict::Kind::kDefect:
        ++counts.defect;
        defects_.push_back(where + ": " + verdict.detail);
        break;
    case Verdict::Kind::kLibrary:
        ++counts.library;
        library_.push_back(where + ": " + verdict.detail);
        break;
    }
}

std::string FaultMatrix::text() const {
    std::ostringstream out;
    for (const std::string &line : notes_)
        out << line << '\n';
    // The name is padded to 40 characters but not cut there. The three counts take 24 more at
    // their usual widths, so a name of up to 175 fits whole with them; beyond that snprintf cuts
    // the row's end off.
    char row[200];
    snprintf(row, sizeof(row), "%-40s %6s %8s %7s", "program call error", "same", "failure",
             "defect");
    out << row << (library_column_ ? " library\n" : "\n");
    // Rows come out sorted by name, whatever order the runs were added in.
    for (const auto &entry : rows_) {
        snprintf(row, sizeof(row), "%-40s %6d %8d %7d", entry.first.c_str(), entry.second.same,
                 entry.second.failure, entry.second.defect);
        out << row;
        if (library_column_) {
            snprintf(row, sizeof(row), " %7d", entry.second.library);
            out << row;
        }
        out << '\n';
    }
    out << runs_ << " runs, " << defects_.size() << " defects";
    if (library_column_) out << ", " << library_.size() << " in a library's own code";
    out << '\n';
    for (const std::string &defect : defects_)
        out << "DEFECT " << defect << '\n';
    for (const std::string &fault : library_)
        out << "LIBRARY " << fault << '\n';
    return out.str();
}

bool FaultMatrix::write(const std::string &path) const {
    size_t slash = path.rfind('/');
    // Only the last folder is made: "a/b/c.txt" needs "a" to exist. The result is not looked at,
    // since mkdir also fails when the folder is already there; a folder that is really missing
    // shows when the file is opened.
    if (slash != std::string::npos && slash > 0) mkdir(path.substr(0, slash).c_str(), 0755);
    std::ofstream out(path);
    out << text();
    // A failed open or write leaves the stream in a failed state, so this one test after the flush
    // covers them all.
    return static_cast<bool>(out.flush());
}

bool FaultMatrix::publish(const std::string &name) const {
    // Printed before writing, so the matrix is still on stdout when the file cannot be written.
    printf("%s", text().c_str());
    fflush(stdout);
    return write(std::string(env_or("FAULTS_LOG_DIR", ".")) + "/faults-" + name + ".txt");
}

} // namespace harness
