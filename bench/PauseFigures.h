// SPDX-License-Identifier: MIT
// How fast a Pause reaches a waiting run thread and a Continue lets it go on, and how late
// the slot after a pause starts, each beside the machine's floor measured in the same run.
#pragma once

#include <vector>

namespace korvane_bench {

struct PauseSamples {
    std::vector<double> notifyFloor;     // notify_all to the return of a bare condition's waiter
    std::vector<double> pauseTempo;      // Pause called to the hold of a SequenceTempo's wait
    std::vector<double> pauseGrid;       // Pause called to the hold of a slot wait
    std::vector<double> continueLeaf;    // Continue called to the start of the held leaf step
    std::vector<double> slotFloor;       // clock_nanosleep, 1 ns timer slack
    std::vector<double> slotAfterPause;  // lateness of a grid's slot shifted by a pause
};

/// `count` samples of each figure, taken in turn.
PauseSamples MeasurePause(unsigned count);

}  // namespace korvane_bench
