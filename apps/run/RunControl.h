// SPDX-License-Identifier: MIT
// A run under the user's control: the tree runs on a run thread while the calling thread,
// the control thread, shows the progress and turns the user's controls into the library's
// operations on the root:
// - Ctrl-C and SIGTERM call Cancel. A cancelled restartable list starts its repetition
//   again, so the cancel is repeated every half second until the run ends; a second one
//   leaves the program at once.
// - SIGUSR1 calls Pause and SIGUSR2 Continue; the pause key at the terminal does either.
//   A pause asked for before the run began (or --paused) holds its first step. Ctrl-Z
//   pauses the run for the stop and the SIGCONT after it continues it. Each pause is
//   recorded (start, length, cause) for the report and the timeline.
//
// Threads: RunUnderControl is called on the main thread with the control signals blocked
// in every thread (BlockControlSignals); it starts and joins the run thread.
#pragma once

#include <atomic>

#include "Describe.h"
#include "Progress.h"
#include "Report.h"
#include "RunContext.h"

namespace korvane_run {

struct ControlOptions {
    bool keys = false;         // read the pause key from the terminal
    bool startPaused = false;  // --paused: hold the first step until a continue
};

/// Runs the tree of `context` under control, showing the progress on `display`, and
/// fills `result` with how it ended. `cancelRequested` is set once the user asked to
/// cancel.
void RunUnderControl(RunContext& context, const Plan& plan, RunResult& result,
                     ProgressDisplay& display, const ControlOptions& options,
                     std::atomic<bool>& cancelRequested);

}  // namespace korvane_run
