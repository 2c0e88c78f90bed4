// SPDX-License-Identifier: MIT
// The abstract step from which every sequence class derives, leaf or composite. Its
// virtual operations form the run protocol: Begin puts the step at its first repetition,
// RunOne performs one step (false ends the run), Next moves on (false: finished, or
// cancelled when IsStopped is true).
//
// Threads: the run thread calls Begin, RunOne, Next and Prepare. Any other thread may call
// Cancel, Resume, Reset, IsStopped, Wait and the Get... queries while a run is under way;
// in this class they take no lock and never block. The state they share with the run
// thread is atomic.
#pragma once

#include <korvane-seq/detail/BoostThreadConfig.h>

#include <atomic>

#include <boost/thread/condition.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/xtime.hpp>

#include <korvane-seq/Export.h>

namespace korvane {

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

    /// True once the step was cancelled, until the next Begin. Any thread; never blocks.
    bool IsStopped();
    /// Seeds the estimate of one repetition, in milliseconds. Any thread.
    void SetTimeStep(unsigned timeStep);

protected:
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
};

}  // namespace korvane

#ifndef KORVANE_SEQ_NO_GLOBAL_NAMES
using korvane::SequenceBase;
#endif
