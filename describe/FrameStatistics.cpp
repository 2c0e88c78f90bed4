// SPDX-License-Identifier: MIT
#include <korvane-seq/describe/FrameStatistics.h>

#include <algorithm>

namespace korvane::describe {

// Keeps running figures of frame means per step: Add reduces a frame to its mean and folds it in,
// and Steps turns the sums into averages. One mutex guards the sums; pixels are added up before it
// is taken, which keeps the lock short.
void FrameStatistics::Add(unsigned step, const std::uint16_t* pixels, std::size_t count) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        total += pixels[i];
    }
    const double mean = count ? double(total) / double(count) : 0.0;
    std::lock_guard<std::mutex> lock(mutex);
    Sums& figures = sums[step];
    if (figures.frames == 0) {
        figures.lowest = figures.highest = mean;
    } else {
        figures.lowest = std::min(figures.lowest, mean);
        figures.highest = std::max(figures.highest, mean);
    }
    ++figures.frames;
    figures.sumOfMeans += mean;
}

std::map<unsigned, FrameFigures> FrameStatistics::Steps() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::map<unsigned, FrameFigures> figures;
    for (const auto& entry : sums) {
        const Sums& s = entry.second;
        // Add counts a frame whenever it makes an entry, so the divisor is at least 1.
        figures[entry.first] =
            FrameFigures{s.frames, s.sumOfMeans / double(s.frames), s.lowest, s.highest};
    }
    return figures;
}

}  // namespace korvane::describe
