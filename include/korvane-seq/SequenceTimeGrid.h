// SPDX-License-Identifier: MIT
// A list whose children's steps are placed on a grid of time slots: one pass over the
// children per interval added with AddTimeGrid, each step of a child that takes grid time
// starting one interval after the previous one. Slot deadlines are absolute, so late steps
// do not push the later slots back. Before a pass it announces to the children, through
// Prepare, when they are due. RunOne runs every pass, so to a parent it is a single step.
//
// Threads: Begin, RunOne, RunAll and PrepXTime run on the run thread; RunAll holds the
// step's mutex for the whole run, the children's steps and the slot observer included,
// and releases it only while it waits for a slot. Cancel, Resume, Reset and the Get...
// queries may be called from any thread while a run is under way: they never block, take
// no step lock and never wait for a running child. Cancel ends a slot wait at once (also
// one that has not begun yet) with "sequence canceled". Reset of a restartable grid ends a
// slot wait too: the run thread then restarts the grid on its first child, with the moment
// of the Reset as its new start time (see SequenceList). AddTimeGrid and SetSlotObserver
// are called between runs. The run thread's timer slack is lowered to 1 ns while it waits
// for a slot, so that the slot starts as soon as the machine wakes it, and restored to its
// previous value after each wait, also when the wait ends by Cancel or an exception.
//
// Pause (see SequenceBase): a pause of the grid or of a step above it suspends a slot wait,
// and a hold of the run thread anywhere inside the grid shifts every slot not yet reached
// by the time held, from the pause's start (not before the last slot reached), so the
// slots keep their spacing on both sides. A preparation announced for a slot to come is
// withdrawn when the hold begins and announced again for the shifted due time when it
// ends. elapsedTime and the estimates count intervals, so paused time is not in them.
#pragma once

#include <korvane-seq/detail/BoostThreadConfig.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>

#include <boost/function.hpp>
#include <boost/thread/xtime.hpp>

#include <korvane-seq/SequenceList.h>

namespace korvane {

namespace detail {
class ClockOffset;
class WakeGate;
}  // namespace detail

class KORVANE_SEQ_API SequenceTimeGrid : public SequenceList {
public:
    /// Called for each step that takes grid time, with the slot's grid time and the clock
    /// reading taken when the slot was reached.
    typedef boost::function<void(const boost::xtime& gridTime, const boost::xtime& start)>
        SlotObserver;

    /// A grid without intervals; `immediateStart` makes the first step that takes grid time
    /// due at Begin instead of one interval later.
    SequenceTimeGrid(unsigned length, bool immediateStart, bool restartable);
    ~SequenceTimeGrid() override;

    /// Appends an interval in milliseconds, one pass each; the length becomes the number of
    /// intervals. Between runs.
    void AddTimeGrid(unsigned interval);
    /// Sets the function that RunAll calls for each step that takes grid time, for a host
    /// that follows the run's timing: with the slot's grid time and the clock reading that
    /// the grid takes as its new start time once the slot was reached (after its wait, or
    /// at once when the slot had passed), before the step runs. It is called on the run
    /// thread with the step's mutex held; what it throws ends the run as a child's error
    /// would. Empty by default, which costs RunAll only a test. Between runs.
    void SetSlotObserver(SlotObserver observer);

    /// Takes the start time of the grid and begins the list. Run thread.
    bool Begin() override;
    /// false: every pass runs inside one RunOne. Run thread.
    bool Next() override;
    /// Runs RunAll. Run thread.
    bool RunOne() override;
    /// Marks the grid cancelled and stopped, ends a slot wait with "sequence canceled", and
    /// then cancels the current child. Any thread; never blocks.
    void Cancel() override;
    /// As SequenceList's Reset; a restartable grid's slot wait ends at once. Any thread;
    /// never blocks.
    void Reset() override;
    /// The sum, over the intervals and the children that take grid time, of the interval
    /// times the child's length. Any thread.
    unsigned GetTotalTime() override;
    /// The sum of the intervals waited for, over the grid's whole life. Any thread.
    unsigned GetElapsedTime() override;

    /// Runs one pass per interval from the start time of the last Begin. Raises "sequence
    /// canceled" (code 5, ".\SequenceTimeGrid" lines 175, 184, 200) after a Cancel; false
    /// when no child begins or a child's step returns false. Run thread; blocks in the slot
    /// waits and while the children run.
    bool RunAll() override;
    /// Estimate of the time spent in the current pass; 0 outside a pass. Any thread.
    unsigned GetSpendTime() override;

    /// Announces to the children from the current one on that they are due at `from` plus
    /// the interval times their summed lengths; stops at and returns the first non-zero
    /// answer, else 0. Announces nothing outside a pass. Run thread; never waits.
    unsigned PrepXTime(boost::xtime from);

protected:
    const bool immediateStart;
    bool prepareAgain;                              // run thread only
    std::list<unsigned> intervals;                  // set between runs
    std::list<unsigned>::iterator currentInterval;  // run thread only
    boost::xtime startTime;                         // run thread only: UTC, for the host

    /// Wakes a slot wait to test its pause. Any thread; never blocks.
    void WakeForPause() override;

private:
    typedef std::chrono::steady_clock::time_point SteadyTime;
    enum class SlotEnd { Reached, Canceled, Reset };
    class PauseShift;
    friend class SequenceList;  // shifts the grids below a hold (ShiftGridsBelow)

    /// Shifts by a hold from `from` to `to` the grids on the current path below `step` (not
    /// `step` itself): they have begun, so their slots count from their Begin, but they are
    /// not running and so hear of no hold. Run thread.
    static void ShiftGridsBelow(SequenceBase& step, SteadyTime from, SteadyTime to);

    void SetCurrentInterval(std::list<unsigned>::iterator position);
    void TakeStartTime(SteadyTime start);
    void FollowWallClock(const detail::ClockOffset& now);
    SteadyTime GridOrigin(unsigned interval);
    SlotEnd WaitForSlot(boost::mutex::scoped_lock& lock, SteadyTime& gridTime,
                        std::int64_t interval);
    void WithdrawAnnounced();
    void ShiftForHold(SteadyTime from, SteadyTime to);
    void AnnounceAgain(std::int64_t shift);
    void ApplyShift(SteadyTime& gridTime);
    bool RunPass(boost::mutex::scoped_lock& lock, SteadyTime& gridTime, SteadyTime& now);
    unsigned PrepareFrom(SteadyTime from);
    [[noreturn]] static void RaiseCanceledBeforeStep();

    SteadyTime startSteady;        // run thread only: startTime on the steady clock
    std::int64_t wallClockOffset;  // run thread only: ns the wall clock is ahead of it

    static constexpr std::int64_t noInterval = -1;
    std::atomic<std::int64_t> publishedInterval;  // the interval at currentInterval, or -1
    SlotObserver slotObserver;                    // set between runs
    std::unique_ptr<detail::WakeGate> gate;

    // The run thread's, for the pauses: the shift not yet applied to the grid time (ns),
    // the moment before which no hold counts, the grid time of the last slot reached, and
    // the pass's announcement (its start and first child).
    std::int64_t pendingShift;
    SteadyTime pauseClip;
    SteadyTime reachedGridTime;
    SteadyTime announceFrom;
    Children::iterator announceStart;
    bool announced;
};

}  // namespace korvane

#ifndef KORVANE_SEQ_NO_GLOBAL_NAMES
using korvane::SequenceTimeGrid;
#endif
