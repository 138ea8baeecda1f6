// What the benchmark programs share: elapsed seconds of the time base, the
// median of a few rounds, and a tool's output (losetup and the like), run
// as the jobs run tools: an argument vector, no shell.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/ProcessState.h"
#include "platform/linux/ToolProcess.h"

namespace tarnwick::bench {

inline double Seconds(int64_t from, int64_t to) { return static_cast<double>(to - from) / counterFrequency; }

inline double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The tool's output without its last line ends; empty when it failed.
inline std::string Run(const std::vector<std::string>& argv) {
    platform::ToolResult result;
    if (!platform::RunTool(argv, result) || !result.Ok()) return {};
    while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
    return result.output;
}

}  // namespace tarnwick::bench
