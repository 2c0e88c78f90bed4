// SPDX-License-Identifier: MIT
// The leaf step that acquires x-ray frames: each repetition borrows one buffer from the
// pool, appends it to `images` and hands it to the host's acquire function. A time grid
// announces with Prepare when the step is due; when the step has a preparation delay, its
// own worker thread (a WaitingThread in single mode) then calls the host's preparation
// function (to arm the generator, say) that many milliseconds before that time.
//
// Threads: RunOne, Begin and Prepare run on the run thread, the acquire function inside
// RunOne. The preparation function, and the preparation observer, run on the step's
// worker thread, concurrently with the run; nothing synchronises them with the
// acquisition. Prepare never waits. Destruction closes the worker and joins it, so it
// waits for a preparation in progress (and makes a pending one at once); it does so also
// when a derived step has kept a copy of `waitingThread`, which then serves nothing more:
// the step's lifetime bounds the worker's.
#pragma once

#include <korvane-seq/detail/BoostThreadConfig.h>

#include <atomic>
#include <mutex>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/xtime.hpp>

#include <korvane-seq/SequenceImage.h>
#include <korvane-seq/WaitingThread.h>

namespace korvane {

class KORVANE_SEQ_API SequenceXRay : public SequenceImage {
public:
    /// Receives the deadline handed to the worker and the UTC clock reading at the call.
    typedef boost::function<void(const boost::xtime& deadline, const boost::xtime& called)>
        PreparationObserver;

    /// `length` frames of width x height pixels; `acquire` and `prepare` are copied and
    /// may be empty; `prepareDelay` in milliseconds, 0 for no preparation. Starts the
    /// step's worker thread. `timeStep` starts at 1000 ms. Thread that builds the tree.
    SequenceXRay(unsigned length, unsigned width, unsigned height, AcquireFunction acquire,
                 boost::function<void()> prepare, unsigned prepareDelay);
    /// Closes the worker, joins it (whoever else holds `waitingThread`), then releases the
    /// rest. Blocks while a preparation runs, also on an interrupted boost::thread. Never
    /// throws (see ~WaitingThread). Not on the worker thread (not from the preparation
    /// function).
    ~SequenceXRay() override;

    /// Acquires the frame of the current repetition; raises "error x-ray image acquisition
    /// in calibration" (code 1) on any failure. Run thread; blocks while `acquire` runs.
    bool RunOne() override;
    /// With a preparation delay: hands the worker the deadline `at` minus the delay and
    /// returns the delay; otherwise does nothing and returns 0. Run thread; never waits.
    unsigned Prepare(boost::xtime at) override;
    /// With a preparation delay: withdraws the deadline handed to the worker whose call has
    /// not come yet (WaitingThread::CancelWait); a call already made stays made. A time
    /// grid does so when a pause shifts the slot, and announces the shifted one. Run
    /// thread; never waits.
    void WithdrawPreparation() override;

    /// Sets the function called on the worker thread right before each call of the
    /// preparation function; empty (the default) for none. Not called when the
    /// preparation function is empty. Between runs; waits for an observer call in
    /// progress.
    void SetPreparationObserver(PreparationObserver observer);

protected:
    AcquireFunction acquire;
    unsigned prepareDelay;
    boost::shared_ptr<WaitingThread> waitingThread;

private:
    // Worker thread: reports the call to the observer, if any.
    void ObservePreparation();

    std::atomic<bool> hasObserver;
    std::mutex observerMutex;      // held while the observer runs
    PreparationObserver observer;  // guarded by observerMutex
    std::mutex deadlineMutex;      // never held during a call
    boost::xtime handedDeadline;   // guarded by deadlineMutex
};

}  // namespace korvane

#ifndef KORVANE_SEQ_NO_GLOBAL_NAMES
using korvane::SequenceXRay;
#endif
