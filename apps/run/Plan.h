// SPDX-License-Identifier: MIT
// The runner's own model of a run: how many times each leaf step runs (over every round,
// null steps included) and how long the run takes. Frames take the panel's readout time
// plus the simulation's own work, measured once on a probe panel; a dose pass takes the
// generator's settle time; a time grid's slots take their intervals; waits their seconds.
// The model gives the estimates shown before the run, the remaining time while it runs,
// and the steps that never ran after it.
//
// Threads: built before the run on one thread; its const operations may then be called
// from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Description.h"

namespace korvane_run {

/// The simulation's work, milliseconds per pixel.
struct WorkCosts {
    double darkFrame = 0;     // one dark frame
    double xrayFrame = 0;     // one x-ray frame
    double frameSum = 0;      // adding one frame into a map or a gain point
    double gainFit = 0;       // the gain fit, per dose
    double defectSearch = 0;  // the defect search
};

/// Measures the costs on a panel of at most 2^20 pixels (a few tens of milliseconds).
WorkCosts MeasureWorkCosts(const Description& description);

/// A step of the plan, in the order of the recorder's steps (root first, then depth first).
struct PlannedStep {
    std::string place;
    bool leaf = false;
    std::uint64_t runs = 0;  // leaf: RunOne calls planned over every round
    double runTime = 0;      // leaf: milliseconds one RunOne takes, waits for its slot included
};

class Plan {
public:
    Plan(const Description& description, const WorkCosts& costs, unsigned rounds);

    const std::vector<PlannedStep>& Steps() const { return steps; }
    std::uint64_t TotalRuns() const { return totalRuns; }
    /// Milliseconds the whole run takes, every round.
    double TotalTime() const { return totalTime; }
    double RoundTime(unsigned round) const { return roundTimes.at(round); }
    std::uint64_t RoundRuns(unsigned round) const { return roundRuns.at(round); }
    /// Milliseconds still to go when each leaf step has run `done[i]` times.
    double Remaining(const std::vector<std::uint64_t>& done) const;
    /// The milliseconds one RunOne of a frame step takes, to seed the library's estimate.
    double FrameTime(StepKind kind) const;

private:
    double Time(const StepDescription& step, unsigned round, double outer, std::uint64_t repeat);
    std::uint64_t Passes(const StepDescription& step, unsigned round) const;
    double LeafTime(const StepDescription& step) const;

    const Description& description;
    WorkCosts costs;
    double pixels = 0;
    std::vector<PlannedStep> steps;
    std::vector<double> roundTimes;
    std::vector<std::uint64_t> roundRuns;
    std::uint64_t totalRuns = 0;
    double totalTime = 0;
    std::size_t next = 0;  // index of the step being planned
    double overhead = 0;   // settle times spread over the leaf runs of the current round
};

}  // namespace korvane_run
