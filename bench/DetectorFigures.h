// SPDX-License-Identifier: MIT
// The several-detectors figures of the harness, for hosts that drive more than one panel
// from one process: N trees (each a time grid of 2 ms slots over an x-ray step with a
// preparation and a processing-image step, frames of 256 x 256 pixels, so every tree
// draws from the one pool of that size) run at once on N run threads, beside N threads
// that sleep with clock_nanosleep at once; and the pool's Acquire + Release with N threads
// at once, beside a locked free list shared by as many.
//
// Threads: each function runs on the calling thread and starts and joins the threads it
// needs.
#pragma once

#include <vector>

namespace korvane_bench {

/// The samples of one tree count, lateness in microseconds.
struct DetectorSamples {
    unsigned trees = 0;
    unsigned slotsPerTree = 0;  // asked for: the samples lack none but lost ones
    unsigned preparationsPerTree = 0;
    std::vector<double> floor;         // N threads with 1 ns slack sleeping at once
    std::vector<double> slots;         // slot start against grid time, every tree
    std::vector<double> preparations;  // preparation call against its deadline, every tree
};

/// For each count in `treeCounts`: `rounds` rounds of the floor and of the trees, taken
/// in turn; each round gives every thread 200 deadlines and every tree 200 slots and 100
/// preparations.
std::vector<DetectorSamples> MeasureDetectors(const std::vector<unsigned>& treeCounts,
                                              unsigned rounds);

/// Nanoseconds per Acquire + Release pair with N threads at once, each in the pattern of
/// one image step's run of 10 frames (acquire all, then give all back); the median of
/// `repetitions` runs.
struct PoolContention {
    unsigned threads = 0;
    double library = 0;  // ImagePoolClient, every thread a client of the 256 x 256 pool
    double floor = 0;    // one LockedFreeList shared by the threads
};
std::vector<PoolContention> MeasurePoolContention(const std::vector<unsigned>& threadCounts,
                                                  unsigned repetitions);

}  // namespace korvane_bench
