// SPDX-License-Identifier: MIT
// The library's two clocks. Every wait and every measured duration runs on the steady
// clock, so that a step of the wall clock (a time service correcting the PC's clock) moves
// no slot, shortens or stretches no wait and spoils no estimate. Values handed to the host
// stay UTC wall-clock `boost::xtime` readings; a UTC deadline received from the host is
// turned into a steady one once, when it is received.
//
// The steady clock is std::chrono::steady_clock, CLOCK_MONOTONIC on Linux: the clock on
// which Boost.Thread's timed waits run.
//
// Threads: pure functions and clock readings; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

#include <boost/thread/xtime.hpp>

namespace korvane_detail {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

/// The current UTC time. Any thread.
inline boost::xtime Now() {
    boost::xtime now{};
    boost::xtime_get(&now, boost::TIME_UTC_);
    return now;
}

/// The current steady-clock time. Any thread.
inline SteadyTime SteadyNow() {
    return SteadyClock::now();
}

/// A steady time that no wait reaches: a wait for it ends only when woken.
inline SteadyTime SteadyNever() {
    return SteadyTime::max();
}

/// `time` plus `nanoseconds` of any sign and size, saturated at the clock's range.
inline SteadyTime SteadyAfterNanoseconds(SteadyTime time, std::int64_t nanoseconds) {
    std::int64_t ticks = 0;
    const std::int64_t base =
        std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    if (__builtin_add_overflow(base, nanoseconds, &ticks)) {
        return nanoseconds > 0 ? SteadyTime::max() : SteadyTime::min();
    }
    return SteadyTime(
        std::chrono::duration_cast<SteadyClock::duration>(std::chrono::nanoseconds(ticks)));
}

/// `time` plus `milliseconds`, of any sign and size, saturated.
inline SteadyTime SteadyAfterMilliseconds(SteadyTime time, std::int64_t milliseconds) {
    std::int64_t nanoseconds = 0;
    if (__builtin_mul_overflow(milliseconds, std::int64_t{1000000}, &nanoseconds)) {
        return milliseconds > 0 ? SteadyTime::max() : SteadyTime::min();
    }
    return SteadyAfterNanoseconds(time, nanoseconds);
}

/// `time` plus `seconds`, of any sign and size, saturated.
inline SteadyTime SteadyAfterSeconds(SteadyTime time, std::int64_t seconds) {
    std::int64_t milliseconds = 0;
    if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &milliseconds)) {
        return seconds > 0 ? SteadyTime::max() : SteadyTime::min();
    }
    return SteadyAfterMilliseconds(time, milliseconds);
}

/// Nanoseconds from `earlier` to `later` (negative when `later` is earlier), saturated.
inline std::int64_t NanosecondsBetween(SteadyTime earlier, SteadyTime later) {
    const std::int64_t a =
        std::chrono::duration_cast<std::chrono::nanoseconds>(earlier.time_since_epoch()).count();
    const std::int64_t b =
        std::chrono::duration_cast<std::chrono::nanoseconds>(later.time_since_epoch()).count();
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(b, a, &difference)) {
        return b > a ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return difference;
}

/// Whole milliseconds elapsed on the steady clock since `start`, as the int that the
/// estimates take (truncated, clamped to the int range).
inline int MillisecondsSince(SteadyTime start) {
    const std::int64_t milliseconds = NanosecondsBetween(start, SteadyNow()) / 1000000;
    if (milliseconds > std::numeric_limits<int>::max()) {
        return std::numeric_limits<int>::max();
    }
    if (milliseconds < std::numeric_limits<int>::min()) {
        return std::numeric_limits<int>::min();
    }
    return static_cast<int>(milliseconds);
}

/// Signed nanoseconds since 1970 of a UTC reading (saturated far beyond any real date).
inline std::int64_t UtcNanoseconds(const boost::xtime& time) {
    std::int64_t nanoseconds = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(time.sec), std::int64_t{1000000000},
                               &nanoseconds) ||
        __builtin_add_overflow(nanoseconds, static_cast<std::int64_t>(time.nsec), &nanoseconds)) {
        return time.sec > 0 ? std::numeric_limits<std::int64_t>::max()
                            : std::numeric_limits<std::int64_t>::min();
    }
    return nanoseconds;
}

/// The UTC time `nanoseconds` since 1970, normalized.
inline boost::xtime UtcFromNanoseconds(std::int64_t nanoseconds) {
    std::int64_t seconds = nanoseconds / 1000000000;
    std::int64_t rest = nanoseconds % 1000000000;
    if (rest < 0) {
        rest += 1000000000;
        --seconds;
    }
    boost::xtime time{};
    time.sec = seconds;
    time.nsec = static_cast<boost::xtime::xtime_nsec_t>(rest);
    return time;
}

/// Nanoseconds of a steady time point since the clock's epoch.
inline std::int64_t SteadyNanoseconds(SteadyTime time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

/// How far the wall clock is ahead of the steady clock, from one reading of both: it moves
/// time points between them in whole nanoseconds, so that times a whole number of
/// milliseconds apart on one clock stay exactly that far apart on the other.
class ClockOffset {
public:
    /// The offset as the clocks stand now.
    ClockOffset() : ClockOffset(SteadyNow(), Now()) {}
    /// The offset of two readings taken together.
    ClockOffset(SteadyTime steady, const boost::xtime& utc)
        : nanoseconds(Difference(UtcNanoseconds(utc), SteadyNanoseconds(steady))) {}

    /// An offset kept as its count of nanoseconds.
    static ClockOffset FromNanoseconds(std::int64_t nanoseconds) {
        return ClockOffset(nanoseconds);
    }
    std::int64_t Nanoseconds() const { return nanoseconds; }

    /// The UTC time at which the steady time point `time` falls.
    boost::xtime ToUtc(SteadyTime time) const {
        std::int64_t utc = 0;
        if (__builtin_add_overflow(SteadyNanoseconds(time), nanoseconds, &utc)) {
            utc = nanoseconds > 0 ? std::numeric_limits<std::int64_t>::max()
                                  : std::numeric_limits<std::int64_t>::min();
        }
        return UtcFromNanoseconds(utc);
    }
    /// The steady time point at which the UTC time `time` falls, saturated.
    SteadyTime ToSteady(const boost::xtime& time) const {
        return SteadyAfterNanoseconds(SteadyTime(), Difference(UtcNanoseconds(time), nanoseconds));
    }
    /// Whether the two offsets differ by more than `tolerance` nanoseconds: the wall clock
    /// was stepped (or slewed that far) between their readings.
    bool DiffersFrom(const ClockOffset& other, std::int64_t tolerance) const {
        const std::int64_t difference = Difference(nanoseconds, other.nanoseconds);
        return difference > tolerance || difference < -tolerance;
    }

private:
    explicit ClockOffset(std::int64_t nanoseconds) : nanoseconds(nanoseconds) {}

    static std::int64_t Difference(std::int64_t a, std::int64_t b) {
        std::int64_t difference = 0;
        if (__builtin_sub_overflow(a, b, &difference)) {
            return a > b ? std::numeric_limits<std::int64_t>::max()
                         : std::numeric_limits<std::int64_t>::min();
        }
        return difference;
    }

    std::int64_t nanoseconds;
};

}  // namespace korvane_detail
