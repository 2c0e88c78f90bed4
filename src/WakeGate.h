// SPDX-License-Identifier: MIT
// Lets a control thread wake a step that waits on its condition without taking the step's
// mutex, and without losing a wake-up that lands between the waiter's test of its flags
// and the start of its wait.
//
// The waiter tests its flags while holding the gate, and the condition releases the gate
// only once the waiter is registered with the condition; the control thread sets the
// flags under the gate and notifies afterwards. So either the waiter sees the flags before
// it waits, or the notification reaches it inside the wait.
//
// Users: the waits of the timed steps (on the run thread, with the step's mutex) and the
// WaitingThread worker (on its own thread, with the object's mutex).
//
// The waiter's deadlines are slots and preparations that must start on time, so the
// waiting thread's timer slack is lowered to 1 ns for the wait and restored after it
// (TimerSlackGuard): with the default slack the kernel may end the wait 50 us late.
//
// Threads: Signal from any thread; it holds the gate only while setting flags and never
// waits for the waiter. WaitUntil on the one thread that waits on the condition, with
// the mutex it guards held; it leaves the thread's timer slack as it found it, also when
// an exception leaves the wait.
#pragma once

#include <algorithm>
#include <cstdint>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/condition.hpp>
#include <boost/thread/mutex.hpp>

#include "Clock.h"
#include "TimerSlackGuard.h"

namespace korvane_detail {

class WakeGate {
public:
    WakeGate() = default;
    WakeGate(const WakeGate&) = delete;
    WakeGate& operator=(const WakeGate&) = delete;

    /// Runs `update`, which sets what the waiter tests, under the gate; then wakes every
    /// waiter of `condition`. Any thread.
    template <class Update>
    void Signal(boost::condition& condition, Update update) {
        {
            boost::mutex::scoped_lock gateLock(gate);
            update();
        }
        condition.notify_all();
    }

    /// Waits on `condition` until `woken()` holds or the steady clock reaches `deadline`;
    /// true when woken() held (also when it held before waiting, and when it holds as the
    /// deadline is reached), false at the deadline. An early return of the wait without
    /// woken() waits again for the time left. `stepLock` holds the waiter's mutex, which is
    /// released while waiting. The waiting thread, with 1 ns timer slack.
    template <class Predicate>
    bool WaitUntil(boost::mutex::scoped_lock& stepLock, boost::condition& condition,
                   const SteadyTime& deadline, Predicate woken) {
        // Before the gate is taken: a Signal never waits behind these system calls.
        const TimerSlackGuard leastSlack;
        boost::mutex::scoped_lock gateLock(gate);
        BothLocks both(*stepLock.mutex(), gate);
        while (!woken()) {
            const std::int64_t left = NanosecondsBetween(SteadyNow(), deadline);
            if (left <= 0) {
                return false;
            }
            // Boost waits for a relative time on the monotonic clock, in whole
            // microseconds: rounded up, so the wait never ends before the deadline, and cut
            // into chunks that its nanosecond arithmetic holds.
            const std::int64_t microseconds = std::min(left / 1000 + 1, longestWaitMicroseconds);
            condition.timed_wait(both, boost::posix_time::microseconds(microseconds));
        }
        return true;
    }

    /// Runs `test` under the gate, for a waiter that must read flags consistently with
    /// Signal outside a wait. Any thread.
    template <class Test>
    auto Read(Test test) -> decltype(test()) {
        boost::mutex::scoped_lock gateLock(gate);
        return test();
    }

private:
    // One hour: a longer wait is made of several.
    static constexpr std::int64_t longestWaitMicroseconds = 3600LL * 1000 * 1000;

    // The two mutexes as one lockable, step mutex first: the condition releases both while
    // it waits and takes both back before it returns.
    class BothLocks {
    public:
        BothLocks(boost::mutex& step, boost::mutex& gate) : step(step), gate(gate) {}
        void lock() {
            step.lock();
            gate.lock();
        }
        void unlock() {
            gate.unlock();
            step.unlock();
        }

    private:
        boost::mutex& step;
        boost::mutex& gate;
    };

    boost::mutex gate;
};

}  // namespace korvane_detail
