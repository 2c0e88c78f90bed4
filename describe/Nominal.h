// SPDX-License-Identifier: MIT
// The nominal figures of a description, from its own arithmetic in integers: the passes
// of a list in a round, the rounds of the run, and the milliseconds a step takes.
//
// Threads: pure functions; any thread.
#pragma once

#include <cstdint>

#include <korvane-seq/describe/Description.h>

namespace korvane::describe::detail {

/// 1, or the largest number of counts of a counted list under `step`.
unsigned LargestRounds(const StepDescription& step);

/// The passes `step` makes over its children in `round` (counted from 0).
std::uint64_t PassesIn(const StepDescription& step, unsigned round);

/// What the durations of a composite's children add up to, in their order.
struct ChildDurations {
    std::uint64_t sum = 0;    // their milliseconds
    std::uint64_t slots = 0;  // the lengths of those that wait for a time grid's slot
    void Add(const StepDescription& child, std::uint64_t duration);
};

/// NominalDuration of `step` from those of its children.
std::uint64_t OwnDuration(const StepDescription& step, unsigned round, unsigned readoutTime,
                          unsigned settleTime, const ChildDurations& children);

/// Milliseconds of one execution of `step` in `round`: frames at `readoutTime`, waits at
/// their seconds, time-grid passes at their slots (or their steps' time when longer), dose
/// passes with `settleTime`. The limits of a description keep it far below 2^63.
std::uint64_t NominalDuration(const StepDescription& step, unsigned round, unsigned readoutTime,
                              unsigned settleTime);

}  // namespace korvane::describe::detail
