// SPDX-License-Identifier: MIT
// One walk over a loaded tree of steps that finds every figure the checks of Load compare
// with their limits (leaf runs, nominal times, frames, doses, rounds) and the first fault
// of each check that follows the run order. A walk touches every step of the tree, and
// the tree of a large description is far larger than the caches: one walk instead of one
// per check.
//
// Threads: pure functions; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>

#include <korvane-seq/describe/Description.h>

#include "Fault.h"

namespace korvane::describe::detail {

/// a × b, capped at 2^62.
std::uint64_t Saturating(std::uint64_t a, std::uint64_t b);
/// Repetitions of a composite by its largest count; a list of length 0 still runs once.
std::uint64_t Passes(const StepDescription& step);

struct Survey {
    std::uint64_t nominalSteps = 0;        // NominalSteps of the root
    std::uint64_t nominalTime = 0;         // frames at a second each, waits, slots; capped at 2^62
    unsigned rounds = 1;                   // LargestRounds of the root
    std::uint64_t firstRoundDuration = 0;  // NominalDuration of the root in round 0
    std::uint64_t reservedFrames = 0;      // frames the image steps hold
    std::set<float> doses;                 // of every dose list
    bool gainSteps = false;                // a gainPoint or gainMap step is in the tree
    /// The first fault, in run order, of `checkStep` (called on every step, parents first),
    /// of the counts (CheckCounts) and of the declines (CheckDeclines).
    std::optional<Fault> stepFault, countFault, declineFault;
};

/// Surveys `root` with the panel's `readoutTime` and the generator's `settleTime`.
/// `checkStep` throws Fault for a step that is wrong; the survey keeps the first.
Survey SurveySteps(const StepDescription& root, unsigned readoutTime, unsigned settleTime,
                   const std::function<void(const StepDescription&)>& checkStep);

}  // namespace korvane::describe::detail
