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

// Each check throws Fault, with the place, at the first step that would not run as
// written. Load runs the checks of one step on every step of the tree, parents first
// (Survey.h), and then the gain inputs.

/// The counts of `step` itself: its length, its counts, a composite's steps.
void CheckOwnCounts(const StepDescription& step);
/// The declines of the children of `step`.
void CheckDeclinesOfChildren(const StepDescription& step);
/// The doses the gain points gather and the frames they take, in run order.
void CheckGainInputs(const Description& description);

}  // namespace korvane::describe::detail
