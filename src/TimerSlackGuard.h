// SPDX-License-Identifier: MIT
// Lowers the calling thread's timer slack to 1 ns for the guard's lifetime and puts the
// previous value back when the guard ends, also when an exception passes. The kernel may
// end a timed wait up to the thread's slack after its deadline (50 us by default); with
// 1 ns the wait ends as soon as the machine wakes the thread.
//
// A thread whose slack is 1 ns or less already (the library's worker threads, or a
// real-time thread, for which recent kernels report 0) is left alone: one read, nothing
// to lower and nothing to restore.
//
// Threads: acts on the thread that constructs it; construct and destroy it on that thread.
#pragma once

#include <sys/prctl.h>

namespace korvane::detail {

class TimerSlackGuard {
public:
    TimerSlackGuard() : saved(prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL)), lowered(false) {
        // A negative answer is a failed read: then there is nothing known to restore.
        if (saved > static_cast<long>(leastSlackNs)) {
            lowered = prctl(PR_SET_TIMERSLACK, leastSlackNs, 0UL, 0UL, 0UL) == 0;
        }
    }
    ~TimerSlackGuard() {
        if (lowered) {
            prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(saved), 0UL, 0UL, 0UL);
        }
    }
    TimerSlackGuard(const TimerSlackGuard&) = delete;
    TimerSlackGuard& operator=(const TimerSlackGuard&) = delete;

    /// The slack set while the guard lives, in nanoseconds.
    static constexpr unsigned long leastSlackNs = 1;

private:
    const long saved;  // the thread's slack before the guard, in nanoseconds
    bool lowered;      // the guard changed the slack and puts `saved` back
};

}  // namespace korvane::detail
