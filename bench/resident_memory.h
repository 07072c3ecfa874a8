// Resident-set figures of the benchmark's own process (Linux): the peak and the current
// resident size in MB, and a reset of the peak so that one stage's peak can be read.
#pragma once

#include <malloc.h>

#include <fstream>
#include <string>

namespace bench_fixture {

// The value of `key` in /proc/self/status ("VmHWM" peak, "VmRSS" current) in MB; 0 when
// not found.
inline double proc_mb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string k = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.compare(0, k.size(), k) == 0) return std::stod(line.substr(k.size())) / 1024.0;
    return 0.0;
}

// Resets the peak resident size to the current one; false when not possible. Large blocks
// are kept on their own mappings so that freed planes leave the resident set.
inline bool reset_peak() {
    static const bool fixed = mallopt(M_MMAP_THRESHOLD, 256 * 1024) == 1;
    (void)fixed;
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace bench_fixture
