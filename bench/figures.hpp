// Small helpers the end-to-end benchmarks share for their figures.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace bench {

// The p-th percentile (0-100) of the values, -1 when there are none.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::ranges::sort(v);
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size())))];
}

}  // namespace bench
