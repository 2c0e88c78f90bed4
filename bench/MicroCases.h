// SPDX-License-Identifier: MIT
// The Google Benchmark cases of the dispatch and pool figures, registered under these
// names; each case reports the time of one leaf step or of one Acquire + Release pair, in
// seconds, through the counter named by `perItemCounter`. The same cases run in the standalone
// micro-benchmark program and inside the harness.
#pragma once

namespace korvane_bench {

constexpr const char* perItemCounter = "per_item";

// Dispatch: a tree of null steps `depth` lists deep run with RunAll, beside the same walk
// through plain virtual calls. Argument: the depth.
constexpr const char* dispatchLibrary = "Dispatch/SequenceList";
constexpr const char* dispatchFloor = "Dispatch/VirtualChain";
constexpr unsigned dispatchDepths[] = {1, 3, 6};

// Pool: an image step's run at one pool size (Acquire of every buffer, then GiveBack of
// all of them), beside the same on a locked free list. Argument: the pool size.
constexpr const char* poolLibrary = "Pool/ImagePool";
constexpr const char* poolFloor = "Pool/LockedFreeList";
constexpr unsigned poolSizes[] = {10, 100, 1000};

// Timer slack: what a step's wait pays to lower the run thread's slack to 1 ns and
// restore it, beside one prctl call that reads the slack. No argument.
constexpr const char* slackLibrary = "Slack/TimerSlackGuard";
constexpr const char* slackFloor = "Slack/OnePrctl";

/// Registers every case with Google Benchmark. Call once, before running them.
void RegisterMicroCases();

}  // namespace korvane_bench
