// SPDX-License-Identifier: MIT
// A worker thread that calls a function when an absolute UTC deadline is reached. A
// control thread hands over the deadline with Waiting, withdraws a pending call with
// CancelWait and ends the worker with Close or by destroying the object. In single mode
// (repeat false) each deadline handed over leads to at most one call; in repeat mode the
// function is called again and again once the deadline has passed, until CancelWait or
// Close. Each SequenceXRay owns one in single mode for its preparation function.
//
// Threads: the function runs on the worker thread only, with the object's `mutex` held.
// Waiting, CancelWait and Close may be called from any thread; they never block on a call
// of the function (they take only a short internal lock that is never held during a call)
// and return at once. A Waiting, CancelWait or Close that arrives while the worker is not
// waiting (still starting, or inside a call) is remembered and acted on when the worker
// next reaches a wait. The destructor closes and joins the worker, so it waits for a call
// in progress. Whatever the function throws ends the worker silently.
#pragma once

#include <memory>

#include <boost/function.hpp>
#include <boost/thread/condition.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <boost/thread/xtime.hpp>

#include <korvane-seq/Export.h>

namespace korvane_detail {
class WakeGate;
}

class KORVANE_SEQ_API WaitingThread {
public:
    /// Copies `function` (which may be empty) and starts the worker thread, which waits for
    /// a first deadline. Throws boost::thread_resource_error when the thread cannot be
    /// created. Any thread; returns once the thread has started.
    WaitingThread(boost::function<void()> function, bool repeat);
    /// Closes the worker and joins it: a deadline pending in single mode leads to one call
    /// at once first. Blocks until the worker thread has ended. Not on the worker thread.
    ~WaitingThread();

    WaitingThread(const WaitingThread&) = delete;
    WaitingThread& operator=(const WaitingThread&) = delete;

    /// Stores `deadline` (replacing an earlier one) and wakes the worker: an idle worker
    /// arms itself for it; a worker already armed makes its call at once (single mode).
    /// Any thread; never blocks on a call.
    void Waiting(boost::xtime deadline);
    /// Withdraws the pending call: the worker wakes and goes back to idle without calling
    /// (repeat mode: stops calling). Any thread; never blocks on a call.
    void CancelWait();
    /// Ends the worker: an idle worker ends at once; one armed in single mode makes its call
    /// at once first. Does not wait for the thread to end. Any thread; never blocks on a
    /// call.
    void Close();

    /// The worker's body; public only so that the thread can run it. Worker thread.
    void operator()();

private:
    void Run();
    // Both wait on `condition` with `mutex` released until a control operation that the
    // worker has not yet acted on is there; the second one also ends at `deadline`. Each
    // takes a pending Waiting along unless a cancel is pending before it. Worker thread.
    void WaitForWakeUp(boost::mutex::scoped_lock& lock);
    void WaitForDeadline(boost::mutex::scoped_lock& lock);
    bool HasWakeUp();  // under the gate
    bool IsRunning();
    bool IsCanceled();
    bool TakeCancel();

    boost::function<void()> function;
    boost::thread thread;
    bool running;   // guarded by gate
    bool canceled;  // guarded by gate
    const bool repeat;
    boost::condition condition;
    boost::mutex mutex;
    boost::xtime deadline;  // guarded by gate
    // A Waiting not yet acted on. CancelWait clears it (it withdraws the Waitings before
    // it), so one that is set while `canceled` is set came after the cancel.
    bool waitingPending;  // guarded by gate
    std::unique_ptr<korvane_detail::WakeGate> gate;
};
