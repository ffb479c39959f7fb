// Two sides of a comparison measured interleaved, A B A B ..., so that the machine's load, which
// changes from minute to minute on a shared machine, falls on both sides of each pair alike. The
// figure is the median of the pairs' ratios, printed with their lowest and highest (as
// bench/interleave.py does for the Python benchmarks).
#pragma once

#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

constexpr int kPairs = 5;  // the fewest pairs a printed ratio comes from

inline double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "1.03 (0.95 to 1.10 over 5 pairs)" for the ratios of the pairs.
inline std::string Ratio_Text(const std::vector<double>& ratios) {
    if (ratios.empty()) return "none (no pairs)";
    char buf[96];
    snprintf(buf, sizeof buf, "%.2f (%.2f to %.2f over %zu pairs)", Median(ratios),
             *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
             ratios.size());
    return buf;
}

// a[i] / b[i] for each pair whose b is not 0.
inline std::vector<double> Pair_Ratios(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> out;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (b[i] != 0) out.push_back(a[i] / b[i]);
    return out;
}

// The machine a run is on: its cores, CPU model and load.
inline std::string Machine() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    std::string model = "unknown CPU";
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);)
        if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    char buf[256];
    snprintf(buf, sizeof buf, "machine: %d cores (nproc), %s, load %.1f %.1f %.1f", cores, model.c_str(), load[0],
             load[1], load[2]);
    return buf;
}

}  // namespace bench
