// Paired ratios for the benches; see paired_ratio.h.

#include "paired_ratio.h"

#include <stdio.h>

#include <algorithm>

namespace harness {
namespace {

// The value a `fraction` of the way through the sorted values.
double quantile(const std::vector<double> &sorted, double fraction) {
    return sorted[static_cast<size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5)];
}

} // namespace

PairedRatio paired_ratio(const std::vector<double> &a, const std::vector<double> &b) {
    std::vector<double> ratios;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (b[i] > 0) ratios.push_back(a[i] / b[i]);
    if (ratios.empty()) return {};
    std::sort(ratios.begin(), ratios.end());
    return {quantile(ratios, 0.5), quantile(ratios, 0.25), quantile(ratios, 0.75)};
}

std::string ratio_text(const PairedRatio &ratio) {
    char text[80];
    snprintf(text, sizeof(text), "%.3f (middle half %.3f-%.3f)", ratio.median, ratio.low,
             ratio.high);
    return text;
}

} // namespace harness
