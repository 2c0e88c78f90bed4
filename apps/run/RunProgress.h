// SPDX-License-Identifier: MIT
// The progress of a run as the runner shows it, from its plan and what the recorder saw: a
// leaf step counts as done when its RunOne has returned; the remaining time is the plan's
// time of what has not ended less what the step under way has taken so far; the step under
// way is named (a time grid or a dose list when it waits of its own).
//
// Threads: any thread (the recorder takes its own lock; the plan is read only).
#pragma once

#include <string>

#include "Describe.h"
#include "Progress.h"

namespace korvane_run {

/// The step under way, as the progress and the cancel text name it: its place and kind,
/// and for a composite that waits, what it waits for: "steps[0] (timeGrid), waiting for a
/// slot". "" when `step` is -1.
std::string StepUnderWay(const Recorder& recorder, long step, bool leaf);

/// The progress now, of round `round` of `rounds`, `elapsed` milliseconds into the run.
ProgressState MeasureProgress(const Plan& plan, const Recorder& recorder, unsigned round,
                              unsigned rounds, double elapsed);

}  // namespace korvane_run
