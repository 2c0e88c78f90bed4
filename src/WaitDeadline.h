// SPDX-License-Identifier: MIT
// Deadlines for Boost's timed waits, computed without overflow and kept within what such
// a wait can hold. Boost waits on the monotonic clock: it turns a deadline into signed
// 64-bit nanoseconds since 1970, which run out in April 2262, and moves it onto the
// monotonic clock, which starts at boot. A deadline past 2262, or one further in the past
// than the machine has been up, makes the wait fail with boost::condition_error ("Invalid
// argument") or end at once. So a deadline is brought to no earlier than the clock reading
// it is seen from (a past deadline ends the wait at once either way) and to no later than
// `latestWaitSeconds` (a wait to then outlasts every run, and a Cancel still ends it).
//
// Threads: pure functions; any thread.
#pragma once

#include <cstdint>
#include <limits>

#include <boost/thread/xtime.hpp>

#include <korvane-seq/XTime.h>

namespace korvane::detail {

/// The latest deadline second that a Boost wait holds: one second short of 2^63 ns.
const std::int64_t latestWaitSeconds =
    std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;  // 9223372035, in 2262

/// `deadline` brought within what a Boost wait holds, seen from `now` (a clock reading just
/// taken): `now` when the deadline is not later, {latestWaitSeconds, 0} when it is later
/// than that, else `deadline`. Both normalized.
inline boost::xtime WaitDeadline(const boost::xtime& deadline, const boost::xtime& now) {
    if (!IsLater(deadline, now)) {
        return now;
    }
    if (deadline.sec >= latestWaitSeconds) {
        boost::xtime latest{};
        latest.sec = latestWaitSeconds;
        latest.nsec = 0;
        return latest;
    }
    return deadline;
}

/// `now` (a clock reading just taken) plus `seconds`, of any sign and size, as a deadline
/// for a Boost wait.
inline boost::xtime WaitDeadlineAfterSeconds(const boost::xtime& now, std::int64_t seconds) {
    if (seconds <= 0) {
        return now;
    }
    boost::xtime deadline = now;
    std::int64_t sec = 0;
    if (__builtin_add_overflow(static_cast<std::int64_t>(now.sec), seconds, &sec)) {
        sec = std::numeric_limits<std::int64_t>::max();
    }
    deadline.sec = sec;
    return WaitDeadline(deadline, now);
}

/// `now` (a clock reading just taken) plus `milliseconds`, of any sign and size, as a
/// deadline for a Boost wait.
inline boost::xtime WaitDeadlineAfterMilliseconds(const boost::xtime& now,
                                                  std::int64_t milliseconds) {
    if (milliseconds <= 0) {
        return now;
    }
    std::int64_t nsec = now.nsec + (milliseconds % 1000) * 1000000;
    std::int64_t seconds = milliseconds / 1000;
    if (nsec >= 1000000000) {
        nsec -= 1000000000;
        ++seconds;
    }
    boost::xtime start = now;
    start.nsec = static_cast<boost::xtime::xtime_nsec_t>(nsec);
    return WaitDeadline(WaitDeadlineAfterSeconds(start, seconds), now);
}

}  // namespace korvane::detail
