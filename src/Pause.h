// SPDX-License-Identifier: MIT
// What the run thread needs to hold a run while a step on its path is paused.
//
// Pause and Continue of a step set its `paused` flag and count the pauses in force,
// process-wide; with none in force (the usual case) a boundary costs one load. With some
// in force, the run thread looks at the path of the run it executes: from the run's root
// down the current children (each list publishes its own) to the step about to run or to
// the waiting step. It holds there until no step on that path is paused, or until a
// Cancel or Reset must be taken up.
//
// Why a Pause is never missed. Pause stores `paused` and the count before it reads the
// published children of the step to wake their waits; the run thread publishes a child
// before it reads the count and the flags. All are sequentially consistent atomics, so
// either the run thread sees the pause, or Pause reads the new child and wakes its wait,
// whose predicate (tested under the wait's gate) then sees the flag. A run thread held at
// a boundary waits on one process-wide hold gate, which Continue, Cancel and Reset signal
// (the last two only while a pause is in force: they count their request first, so a run
// thread that found a pause sees the request).
//
// The run executed on a thread is kept in a thread_local pointer, set when a thread takes
// a run (RunAll, or a root's run operation driven by hand) and restored when it leaves it,
// so a nested run on the same thread (a host callback running another tree) saves and
// restores it. It is read only by that thread, for its own path walk; no thread id is
// compared.
//
// Time lost to a hold is reported to the listeners that the run thread's running time
// grids registered (innermost first), so that they shift their slots by it.
//
// PauseListener and PauseListenerScope are exported for the benchmarks, which note when a
// run thread begins a hold.
//
// Threads: Signal and the flag reads from any thread; the rest on the run thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include <korvane-seq/Export.h>

#include "Clock.h"

namespace korvane {
class SequenceBase;
class SequenceList;
}  // namespace korvane

namespace korvane::detail {

/// The pauses in force, over every step of the process.
extern std::atomic<unsigned> pausesInForce;

/// Whether any step of the process is paused: the one load of a boundary. Any thread.
inline bool AnyPause() {
    return pausesInForce.load() != 0;
}

/// Reaches SequenceBase's pause state and path. Any thread.
class PauseAccess {
public:
    static bool IsPaused(SequenceBase& step);
    /// When the step's pause in force began, steady ns.
    static std::int64_t PausedSince(SequenceBase& step);
    static SequenceBase* PathChild(SequenceBase& step);
    static void WakeForPause(SequenceBase& step);
};

/// The root of the run the calling thread executes, or null. Run thread.
SequenceList* RunOnThread();
/// Makes `root` the calling thread's run and returns the one it replaces. Run thread.
SequenceList* EnterRunOnThread(SequenceList* root);

/// Whether a step on the path from the calling thread's run root down to `step` (the
/// step itself included; only the step when it is not on that path) is paused, with the
/// earliest moment such a pause began. Run thread; reads atomics only, so also inside a
/// wait's predicate.
bool PausedUpTo(SequenceBase& step, SteadyTime& since);
bool PausedUpTo(SequenceBase& step);

/// Wakes the run threads held at a boundary, after the state they test was changed. Any
/// thread.
void SignalHold();
/// Waits on the hold gate until `held()` is false; `held` is tested under the gate.
/// Run thread.
void HoldWhile(const std::function<bool()>& held);

/// A running time grid that shifts its slots by the time the run thread is held.
class KORVANE_SEQ_API PauseListener {
public:
    PauseListener() = default;
    virtual ~PauseListener() = default;
    PauseListener(const PauseListener&) = delete;
    PauseListener& operator=(const PauseListener&) = delete;

    /// The run thread is about to hold: withdraw what would run during the hold.
    virtual void HoldBegins() = 0;
    /// The run thread held from `from` (the earliest pause start) to `to`.
    virtual void HoldEnds(SteadyTime from, SteadyTime to) = 0;

private:
    friend class PauseListenerScope;
    friend void ReportHoldBegins();
    friend void ReportHoldEnds(SteadyTime from, SteadyTime to);
    PauseListener* outer = nullptr;
};

/// Registers a listener on the run thread while it lives. Run thread.
class KORVANE_SEQ_API PauseListenerScope {
public:
    explicit PauseListenerScope(PauseListener& listener);
    ~PauseListenerScope();
    PauseListenerScope(const PauseListenerScope&) = delete;
    PauseListenerScope& operator=(const PauseListenerScope&) = delete;

private:
    PauseListener& listener;
};

/// Tell every listener of the run thread about a hold. Run thread.
void ReportHoldBegins();
void ReportHoldEnds(SteadyTime from, SteadyTime to);

/// The steady time of `nanoseconds` since the clock's epoch.
inline SteadyTime SteadyFromNanoseconds(std::int64_t nanoseconds) {
    return SteadyAfterNanoseconds(SteadyTime(), nanoseconds);
}

}  // namespace korvane::detail
