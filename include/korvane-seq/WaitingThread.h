// SPDX-License-Identifier: MIT
// A worker thread that calls a function when an absolute UTC deadline is reached. A
// control thread hands over the deadline with Waiting, withdraws a pending call with
// CancelWait and ends the worker with Close or by destroying the object. Each SequenceXRay
// owns one in single mode for its preparation function; the host may make its own.
//
// Guarantees:
// - The function runs on the worker thread only, with the object's `mutex` held, never
//   twice at once, and never before the deadline unless a further control operation
//   arrives while the deadline is pending.
// - Single mode (repeat false): each Waiting leads to at most one call: at its deadline;
//   at once when another Waiting or a Close arrives while it is pending; none after a
//   CancelWait, which withdraws the Waitings handed before it.
// - Repeat mode: once the deadline has passed, calls follow one another without pause
//   until CancelWait (then the worker is idle) or Close (then it ends).
// - A Waiting, CancelWait or Close that arrives while the worker is not waiting (still
//   starting, or inside a call) is remembered and acted on at the worker's next wait.
// - Whatever the function throws (an empty function throws boost::bad_function_call)
//   ends the worker silently; later control operations have no effect.
//
// Threads: Waiting, CancelWait and Close may be called from any thread and return at
// once: they take only a short internal lock that is never held during a call, never the
// worker's `mutex`. The destructor closes the worker and joins it, so it waits for a call
// in progress; the function must not destroy the object that runs it.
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
    // Idle: waits on `condition` (with `mutex` released) for a control operation not yet
    // acted on; false when the worker is to end. Worker thread.
    bool WaitForWakeUp(boost::mutex::scoped_lock& lock);
    // Armed: waits until `deadline` or a further control operation. Worker thread.
    void WaitForDeadline(boost::mutex::scoped_lock& lock);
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
    // Waitings not yet acted on. CancelWait clears them (it withdraws the Waitings before
    // it), so those counted while `canceled` is set came after the cancel.
    unsigned pendingWaitings;  // guarded by gate
    std::unique_ptr<korvane_detail::WakeGate> gate;
};
