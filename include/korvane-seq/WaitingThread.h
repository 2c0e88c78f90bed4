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
// - Single mode (repeat false): a Waiting arms an idle worker, which calls once at the
//   deadline; a Waiting or a Close that arrives while a deadline is pending makes one call
//   at once (its own deadline is not waited for); a CancelWait withdraws the pending
//   deadline without a call.
// - Repeat mode: once the deadline has passed, calls follow one another without pause
//   until CancelWait (then the worker is idle) or Close (then it ends). A Waiting during
//   the calls makes one more at once, and the calls then wait for the new deadline.
// - Control operations take effect one after the other, in the order they came, as if
//   each had found the worker waiting: one that arrives while the worker is busy (still
//   starting, or inside a call) is acted on when the worker comes back to wait, never
//   lost. After Close, Waiting and CancelWait have no effect.
// - In the same way, a CancelWait withdraws only a deadline pending when it comes: one
//   that finds nothing pending (the worker idle) changes nothing and does not hold back
//   the call of a later Waiting. (Acted on as a wake-up of an idle worker, it would send
//   the worker into a timed wait that the next Waiting ends without a call: Waiting,
//   Waiting, CancelWait, Waiting would make one call, not two.)
// - Whatever the function throws (an empty function throws boost::bad_function_call)
//   ends the worker silently; later control operations have no effect.
// - The worker asks the kernel for the least timer slack (1 ns instead of the 50 us of an
//   ordinary thread), so that its waits end as close to the deadline as the machine
//   allows; the slack of every other thread is left as it is.
// - The deadline is turned into a steady-clock time point when Waiting receives it and
//   waited for on the steady clock: a step of the wall clock afterwards moves the call
//   neither earlier nor later.
//
// Threads: Waiting, CancelWait and Close may be called from any thread and return at
// once: they take only a short internal lock that is never held during a call, never the
// worker's `mutex`. The destructor closes the worker and joins it, so it waits for a call
// in progress; the function must not destroy the object that runs it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include <korvane-seq/detail/BoostThreadConfig.h>

#include <boost/function.hpp>
#include <boost/thread/condition.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <boost/thread/xtime.hpp>

#include <korvane-seq/Export.h>

namespace korvane {

namespace detail {
class WakeGate;
}

class KORVANE_SEQ_API WaitingThread {
public:
    /// Copies `function` (which may be empty) and starts the worker thread, which waits for
    /// a first deadline. Throws boost::thread_resource_error when the thread cannot be
    /// created. Any thread; returns once the thread has started.
    WaitingThread(boost::function<void()> function, bool repeat);
    /// Closes the worker and joins it: a deadline pending in single mode leads to one call
    /// at once first. Blocks until the worker thread has ended, also on a boost::thread
    /// that is interrupted meanwhile (the interruption stays pending). Never throws: a
    /// lock or join that fails ends the process (see CloseAndJoin). Not on the worker
    /// thread.
    ~WaitingThread();

    WaitingThread(const WaitingThread&) = delete;
    WaitingThread& operator=(const WaitingThread&) = delete;

    /// Stores `deadline` (replacing an earlier one) and wakes the worker: an idle worker
    /// arms itself for it; a worker already armed makes its call at once (single mode).
    /// A deadline already past counts as now. The UTC deadline is read against the clock
    /// when the call is made and kept as the steady time it stands for. Any thread; never
    /// blocks on a call.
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
    // A step that hands its own state to the function ends the worker in its destructor,
    // whoever else holds the object.
    friend class SequenceXRay;

    // Closes the worker and waits for its thread to end; at once when it has ended and
    // been joined already. Not interruptible; a failed lock or join, which leaves the
    // worker inside an object about to go, calls std::terminate. Any thread but the
    // worker's; several may call it at once.
    void CloseAndJoin() noexcept;

    // Waits, with `mutex` released, until the state asks for a call (true) or for the end
    // (false): a call owed at once, or the deadline of an armed worker reached. Worker
    // thread.
    bool NextCall(boost::mutex::scoped_lock& lock);

    boost::function<void()> function;
    boost::thread thread;
    bool running;        // guarded by gate; cleared by Close
    bool armed;          // guarded by gate; a deadline is pending (repeat: the calls go on)
    unsigned owedCalls;  // guarded by gate; calls to make at once
    const bool repeat;
    boost::condition condition;
    boost::mutex mutex;                              // held by the worker except inside its waits
    std::chrono::steady_clock::time_point deadline;  // guarded by gate
    unsigned changes;  // guarded by gate; counts the control operations acted on
    std::unique_ptr<detail::WakeGate> gate;
    std::mutex joinMutex;  // held while joining `thread`
};

}  // namespace korvane

#ifndef KORVANE_SEQ_NO_GLOBAL_NAMES
using korvane::WaitingThread;
#endif
