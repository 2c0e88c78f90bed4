// SPDX-License-Identifier: MIT
// Runs the same children once for each of a series of dose values, for instance to acquire
// calibration frames at several x-ray doses. Before each dose's pass it logs the dose,
// hands it to the host's callback and waits, at most 120 seconds, for the host to call
// Resume (once the generator is set). RunOne runs every dose's pass, so to a parent list
// the dose list is a single step.
//
// Threads: RunAll (and RunOne) run on the run thread and hold the step's mutex for the
// whole run except while waiting for Resume; the dose callback and the children run on the
// run thread with it held. Cancel, Resume, Reset and the queries may be called from any
// thread, take no step lock, call no child with a lock held, and never block. A Resume or
// Cancel that arrives once a dose was announced (from inside the callback too) counts for
// that dose's wait; an earlier Resume does not. Once Cancel has returned no further dose is
// announced, and no dose is handed to the host's callback: the list tests for a Cancel
// right before that call too, after the announcement. Only a Cancel that lands between that
// test and the call (a few instructions) still sees the dose handed over. A Reset of a restartable
// dose list ends the wait for Resume, and the run thread starts again from the first dose. The run
// thread's timer slack is lowered to 1 ns while it waits for Resume and restored to its previous
// value after the wait, also when it ends by Cancel or an exception.
//
// Pause (see SequenceBase): while the list or a step above it is paused no dose is
// announced, and a wait for Resume under way is suspended: a Resume that comes meanwhile is
// kept for after Continue, and the 120 s time-out counts only the time not paused.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>

#include <boost/function.hpp>

#include <korvane-seq/SequenceList.h>

namespace korvane {

namespace detail {
class WakeGate;
}

class KORVANE_SEQ_API SequenceDose : public SequenceList {
public:
    /// A dose list without doses; `restartable` repeats a pass that ends stopped for the
    /// same dose.
    SequenceDose(boost::function<void(float)> doseCallback, bool restartable);
    ~SequenceDose() override;

    /// Appends a dose and sets the length to the number of doses. Before any run, on the
    /// thread that builds the tree.
    void AddDose(float dose);
    /// The dose of the pass under way, or the last one used; 0 before the first pass. Any
    /// thread; never blocks.
    float GetCurrentDose();
    /// Milliseconds left before the wait for Resume under way times out; it stands still
    /// while the wait is suspended by a pause. 120000 outside a wait. Any thread; never
    /// blocks.
    unsigned GetTimeoutLeft();

    /// Runs one pass over the children per dose, each after the dose was announced and
    /// resumed. Raises "sequence dose time out" (code 4) when no Resume or Cancel comes
    /// within 120 s, "sequence canceled" (code 5) after a Cancel during the wait; false
    /// when no child begins or a child returns false. Run thread; blocks in the waits.
    bool RunAll() override;
    /// Runs RunAll, so that a parent runs every dose as one step. Run thread.
    bool RunOne() override;
    /// Stops the list, ends a wait for Resume with "sequence canceled" and then cancels the
    /// current child. A run so cancelled does not go on with the next dose: it raises
    /// "sequence canceled" (code 5, ".\SequenceDose" line 106), or, when restartable and
    /// cancelled during the children's pass, repeats that dose. Any thread; never blocks.
    void Cancel() override;
    /// Resumes the current child and ends the wait for the announced dose. Any thread;
    /// never blocks.
    void Resume() override;
    /// As SequenceList's Reset; a restartable dose list's wait for Resume ends at once, and
    /// the run starts again from the first dose. Any thread; never blocks.
    void Reset() override;
    /// The number of doses times the sum of the children's total times. Any thread.
    unsigned GetTotalTime() override;

protected:
    /// Wakes the wait for Resume to test its pause. Any thread; never blocks.
    void WakeForPause() override;

    std::list<float> doses;
    std::atomic<float> currentDose;
    boost::function<void(float)> doseCallback;

private:
    enum class WaitEnd { Resumed, TimedOut, Canceled, Reset };
    enum class PassEnd { Done, Repeat, Restarted, Refused };

    void Announce();
    bool IsPausedHere();
    bool RequestedHere();
    std::chrono::steady_clock::time_point HoldHere(boost::mutex::scoped_lock& lock);
    WaitEnd WaitForResume(boost::mutex::scoped_lock& lock);
    PassEnd RunPass(boost::mutex::scoped_lock& lock);
    [[noreturn]] void RaiseCanceled();

    std::unique_ptr<detail::WakeGate> gate;
    bool resumed;  // guarded by gate: a Resume came since the current dose was announced
    // The wait's time-out for the queries: its steady deadline (ns, 0 outside a wait), and
    // the time left (ns) while a pause suspends it, else noTimeoutLeft.
    static constexpr std::int64_t noTimeoutLeft = -1;
    std::atomic<std::int64_t> timeoutDeadline;
    std::atomic<std::int64_t> timeoutLeftHeld;
};

}  // namespace korvane

#ifndef KORVANE_SEQ_NO_GLOBAL_NAMES
using korvane::SequenceDose;
#endif
