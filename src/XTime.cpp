// SPDX-License-Identifier: MIT
#include <korvane-seq/XTime.h>

#include <cstdint>

namespace korvane {

namespace {

const std::int32_t nanosecondsPerSecond = 1000000000;
const std::int32_t nanosecondsPerMillisecond = 1000000;

// Brings nanoseconds back into [0, 1e9) by moving whole seconds; a negative remainder
// of a negative count needs the borrow that the plain step-by-step form leaves out.
boost::xtime Normalized(std::int64_t sec, std::int64_t nsec) {
    while (nsec >= nanosecondsPerSecond) {
        nsec -= nanosecondsPerSecond;
        ++sec;
    }
    while (nsec < 0) {
        nsec += nanosecondsPerSecond;
        --sec;
    }
    boost::xtime result{};
    result.sec = sec;
    result.nsec = static_cast<std::int32_t>(nsec);
    return result;
}

}  // namespace

boost::xtime AddMilliseconds(boost::xtime t, int ms) {
    const int q = ms / 1000;
    const int r = ms % 1000;
    return Normalized(static_cast<std::int64_t>(t.sec) + q,
                      static_cast<std::int64_t>(t.nsec) +
                          static_cast<std::int64_t>(r) * nanosecondsPerMillisecond);
}

boost::xtime SubtractMilliseconds(boost::xtime t, int ms) {
    const int q = ms / 1000;
    const int r = ms % 1000;
    return Normalized(static_cast<std::int64_t>(t.sec) - q,
                      static_cast<std::int64_t>(t.nsec) -
                          static_cast<std::int64_t>(r) * nanosecondsPerMillisecond);
}

int ElapsedMilliseconds(boost::xtime start, boost::xtime end) {
    // 32-bit arithmetic throughout, done in unsigned so that an out-of-range difference
    // wraps instead of overflowing.
    const std::uint32_t seconds = static_cast<std::uint32_t>(end.sec - start.sec);
    const std::int32_t nanos = static_cast<std::int32_t>(end.nsec - start.nsec);
    const std::uint32_t total =
        seconds * 1000u + static_cast<std::uint32_t>(nanos / nanosecondsPerMillisecond);
    return static_cast<int>(total);
}

bool IsLater(boost::xtime a, boost::xtime b) {
    return a.sec > b.sec || (a.sec == b.sec && a.nsec > b.nsec);
}

}  // namespace korvane
