// Clock helpers for timing tests: the library's UTC clock for deadlines, a steady clock
// for measuring, and a sleep.
#pragma once

#include <chrono>
#include <thread>

#include <boost/thread/xtime.hpp>

namespace korvane_test {

typedef std::chrono::steady_clock SteadyClock;

inline boost::xtime UtcNow() {
    boost::xtime now;
    boost::xtime_get(&now, boost::TIME_UTC_);
    return now;
}

inline int MillisecondsSince(SteadyClock::time_point start) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count());
}

inline void SleepMilliseconds(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace korvane_test

using korvane_test::MillisecondsSince;
using korvane_test::SleepMilliseconds;
using korvane_test::SteadyClock;
using korvane_test::UtcNow;
