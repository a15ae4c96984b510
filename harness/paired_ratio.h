// Bench support: the ratio of two programs (or calls) measured round by
// round, each round running both back to back. A burst of the host's other
// work then falls on both sides of one round's ratio, where a ratio of each
// side's own median would take it on one side only.
#pragma once

#include <string>
#include <vector>

namespace harness {

struct PairedRatio {
    double median = 0;
    double low = 0, high = 0; // the middle half of the rounds' ratios
};

// The ratios a[i] / b[i] of the rounds both measured.
PairedRatio paired_ratio(const std::vector<double> &a, const std::vector<double> &b);

// "1.032 (middle half 1.020-1.041)".
std::string ratio_text(const PairedRatio &ratio);

} // namespace harness
