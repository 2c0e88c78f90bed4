// SPDX-License-Identifier: MIT
// The abstract step from which every sequence class derives, leaf or composite. Its
// virtual operations form the run protocol: Begin puts the step at its first repetition,
// RunOne performs one step (false ends the run), Next moves on (false: finished, or
// cancelled when IsStopped is true).
//
// Threads: the run thread calls Begin, RunOne, Next, Prepare and WithdrawPreparation. Any
// other thread may call Cancel, Resume, Reset, Pause, Continue, IsPaused, IsStopped, Wait
// and the Get... queries while a run is under way; in this class they take no step lock
// and never block. The state they share with the run thread is atomic.
//
// Pause holds the run without losing its place: once Pause() on a step X has returned, no
// leaf step inside X (X itself included) begins until Continue() on X. A leaf step under
// way finishes; one whose start was already decided when Pause returned may still begin.
// The run thread holds at its next boundary inside X, and a timed wait inside X (a tempo,
// a time grid's slot, a dose list's wait for Resume and its time-out) is suspended and
// waits only its remaining time after Continue; a time grid shifts its slots not yet
// reached by the paused time. Cancel ends a hold at once (the run ends cancelled); a Reset
// is carried out and the run stays held. A Pause made while no run is under way holds the
// next run; it survives Begin. Pause twice counts once; Continue without Pause does
// nothing. Pause and Continue take only a short process-wide lock that no wait holds,
// never wait for a running step and never call host code.
#pragma once

#include <korvane-seq/detail/BoostThreadConfig.h>

#include <atomic>
#include <cstdint>

#include <boost/thread/condition.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/xtime.hpp>

#include <korvane-seq/Export.h>

namespace korvane {

namespace detail {
class PauseAccess;
}  // namespace detail

class KORVANE_SEQ_API SequenceBase {
public:
    explicit SequenceBase(unsigned length);
    virtual ~SequenceBase();

    SequenceBase(const SequenceBase&) = delete;
    SequenceBase& operator=(const SequenceBase&) = delete;

    /// Puts the step at repetition 0 and clears the cancellation; false when the step has
    /// nothing to run (length 0). Run thread.
    virtual bool Begin();
    /// Moves to the next repetition; false when finished or stopped. Run thread.
    virtual bool Next();
    /// Performs the current repetition; false ends the whole run. Run thread.
    virtual bool RunOne() = 0;
    /// Announces the time at which the step is due; returns the lead time in milliseconds
    /// that the step reserved for a preparation, 0 for none. Run thread; never waits.
    virtual unsigned Prepare(boost::xtime at);
    /// Asks the step to stop as soon as it can. Any thread; never blocks.
    virtual void Cancel();
    /// Releases a step that waits for the host. Any thread; never blocks.
    virtual void Resume();
    /// Restarts a restartable list; nothing for other steps. Any thread.
    virtual void Reset();
    /// The step's own repetition count. Any thread.
    virtual unsigned GetLength();
    /// The number of leaf steps the step will run. Any thread.
    virtual unsigned GetTotalLength();
    /// The current repetition. Any thread.
    virtual unsigned GetCurrent();
    /// Estimated duration of the whole step in milliseconds. Any thread.
    virtual unsigned GetTotalTime();
    /// Milliseconds accounted so far, over the object's whole life. Any thread.
    virtual unsigned GetElapsedTime();
    /// Steps done so far, over the object's whole life. Any thread.
    virtual unsigned GetNbSteps();
    /// Whether a time grid waits for a slot before running the step. Any thread.
    virtual bool Wait(bool anyChild);

    /// Withdraws a preparation announced with Prepare whose call has not come yet (a time
    /// grid that shifts its slots announces it again); nothing for a step without one. A
    /// list passes it to its current child. Run thread; never waits.
    virtual void WithdrawPreparation();

    /// True once the step was cancelled, until the next Begin. Any thread; never blocks.
    bool IsStopped();
    /// Holds the leaf steps inside this step (see Threads above); a second Pause before
    /// Continue changes nothing. Any thread; never blocks, never calls host code.
    void Pause();
    /// Ends the pause: the run goes on where it was held; nothing without a pause. Any
    /// thread; never blocks, never calls host code.
    void Continue();
    /// True from Pause's return to Continue's. Any thread; never blocks.
    bool IsPaused();
    /// Milliseconds this step has been paused, over the object's whole life, the pause in
    /// force included. Any thread; never blocks.
    unsigned GetPausedTime();
    /// Seeds the estimate of one repetition, in milliseconds. Any thread.
    void SetTimeStep(unsigned timeStep);

protected:
    /// The child on the step's current path, for the pause walks: a list's current child;
    /// null for a leaf. Any thread.
    virtual SequenceBase* PausePathChild();
    /// Wakes a wait of this step so that it tests its pause again; nothing for a step
    /// without a wait. Any thread; never blocks.
    virtual void WakeForPause();

    /// Moves the estimate halfway towards a measured duration; negative ones are ignored.
    // NOLINTNEXTLINE(bugprone-reserved-identifier): the interface's name, kept for hosts.
    void _UpdateTimeStep(int measuredTime);

    std::atomic<unsigned> length;
    std::atomic<unsigned> current;
    std::atomic<bool> stopped;
    std::atomic<unsigned> timeStep;
    std::atomic<unsigned> elapsedTime;
    std::atomic<unsigned> nbSteps;
    boost::condition condition;
    boost::mutex mutex;

private:
    friend class detail::PauseAccess;

    /// Wakes the waits on the step's current path and the run threads held at a boundary.
    void WakePathForPause();

    std::atomic<bool> paused;
    std::atomic<std::int64_t> pausedSince;  // steady ns: when the pause in force began
    std::atomic<std::int64_t> pausedTotal;  // ns of the pauses ended
};

}  // namespace korvane

#ifndef KORVANE_SEQ_NO_GLOBAL_NAMES
using korvane::SequenceBase;
#endif
