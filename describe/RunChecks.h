// SPDX-License-Identifier: MIT
// The checks of a description that tell, before anything runs, whether every step it
// names would run: a list without steps or a count of 0 ends the run at once, a delayed
// dummy that declines after an earlier step ends its list's pass and skips the steps
// after it, one that declines first in a list that repeats ends the list at its second
// repetition, a gain map whose points cannot span two doses (without an offset map) cannot
// be fitted, and a gain point fed with dark frames has no dose to group them by.
//
// Threads: pure functions; any thread.
#pragma once

#include <korvane-seq/describe/Description.h>

namespace korvane::describe::detail {

/// Throws Fault, with the place, at the first step that would not run as written.
void CheckEveryStepRuns(const Description& description);

}  // namespace korvane::describe::detail
