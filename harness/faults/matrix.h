// Test support: a fault stage's matrix, its rows' verdicts counted (row ->
// same, failure, defect, library), each defect and library fault listed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "stage.h"

namespace harness {

class FaultMatrix {
public:
    // `library_column`: a column, and a line each, for the libraries' faults
    // (Verdict::Kind::kLibrary).
    explicit FaultMatrix(bool library_column = false) : library_column_(library_column) {}
    // One run under `row` ("agent adapter alloc ENOMEM"); `where` names the
    // run in the lists of defects and library faults.
    void add_row(const std::string &row, const std::string &where, const Verdict &verdict);
    // A line printed above the table ("power ondemand: 0 allocations").
    void note(const std::string &line) { notes_.push_back(line); }
    int runs() const { return runs_; }
    // The defects, one line each: where, what was seen.
    const std::vector<std::string> &defects() const { return defects_; }
    // The matrix as text: the notes, one row per row name, the totals, the
    // defects and the libraries' faults.
    std::string text() const;
    // Writes text() to `path`; false on failure.
    bool write(const std::string &path) const;
    // Prints text() and writes it to $FAULTS_LOG_DIR/faults-NAME.txt (the
    // current folder when unset); false when it could not be written.
    bool publish(const std::string &name) const;

private:
    struct Counts {
        int same = 0, failure = 0, defect = 0, library = 0;
    };
    bool library_column_;
    std::map<std::string, Counts> rows_;
    std::vector<std::string> notes_;
    std::vector<std::string> defects_;
    std::vector<std::string> library_;
    int runs_ = 0;
};

} // namespace harness
