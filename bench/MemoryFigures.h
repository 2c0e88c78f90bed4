// SPDX-License-Identifier: MIT
// The memory figures of the harness: heap allocations per frame while a time grid runs an
// x-ray step and a processing step, and the wall time and resident-memory growth of
// constructing an x-ray step of 50 frames of 3072 x 3072 pixels, each beside the floor of
// a hand-written equivalent.
//
// Threads: run thread of the harness.
#pragma once

#include <string>

namespace korvane_bench {

/// Heap allocations per frame outside the host's callbacks, on every thread.
struct AllocationFigure {
    unsigned frames = 0;  // frames per run
    double firstRun = 0;  // first run of a tree just built
    double warmRun = 0;   // the run after it
    double floorRun = 0;  // a hand loop making the same callbacks at the same slots
};
AllocationFigure MeasureAllocations();

/// What one construction cost, in a process of its own.
struct ConstructionSample {
    double wallMs = 0;
    double residentKiB = 0;
};

/// Runs the construction in a fresh child process (`program` with `--construction
/// library` or `--construction floor`), `runs` times, and keeps the median of each figure.
ConstructionSample MeasureConstruction(const std::string& program, bool library, unsigned runs);

/// The child's side: measures one construction and prints it on standard output.
/// Returns the exit status of the child.
int RunConstructionChild(const std::string& which);

}  // namespace korvane_bench
