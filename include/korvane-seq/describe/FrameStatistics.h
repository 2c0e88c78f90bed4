// SPDX-License-Identifier: MIT
// Per image step, the frames it read out and the spread of their mean levels: a cheap
// record of what the panel delivered (one pass over each frame's pixels).
//
// Threads: Add is called from the acquisition callbacks (the run thread); Steps from any
// thread. A lock guards the figures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include <korvane-seq/describe/Export.h>

namespace korvane::describe {

/// The frames of one step: how many, and the mean, lowest and highest of their mean levels
/// (counts).
struct FrameFigures {
    std::uint64_t frames = 0;
    double meanOfMeans = 0;
    double lowestMean = 0;
    double highestMean = 0;
};

class KORVANE_DESCRIBE_API FrameStatistics {
public:
    /// Counts a frame of `pixels` values read out by the step with the recorder's index
    /// `step`.
    void Add(unsigned step, const std::uint16_t* pixels, std::size_t count);
    /// The figures of every step that read out a frame, by the recorder's step index.
    std::map<unsigned, FrameFigures> Steps() const;

private:
    struct Sums {
        std::uint64_t frames = 0;
        double sumOfMeans = 0;
        double lowest = 0;
        double highest = 0;
    };
    mutable std::mutex mutex;
    std::map<unsigned, Sums> sums;  // guarded by mutex
};

}  // namespace korvane::describe
