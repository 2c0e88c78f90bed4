// SPDX-License-Identifier: MIT
// Time arithmetic shared by the timed steps. All timing is UTC wall-clock time held in
// boost::xtime values (signed 64-bit seconds, nanoseconds within the second); durations
// are milliseconds in a signed 32-bit int.
//
// Threads: pure functions; any thread.
#pragma once

#include <korvane-seq/detail/BoostThreadConfig.h>

#include <boost/thread/xtime.hpp>

#include <korvane-seq/Export.h>

namespace korvane {

/// `t` plus `ms` milliseconds; normalized (nanoseconds in [0, 1e9)) for any sign of `ms`
/// when `t` is normalized.
KORVANE_SEQ_API boost::xtime AddMilliseconds(boost::xtime t, int ms);

/// `t` minus `ms` milliseconds; normalized as AddMilliseconds.
KORVANE_SEQ_API boost::xtime SubtractMilliseconds(boost::xtime t, int ms);

/// `end` minus `start` in whole milliseconds: the seconds difference times 1000 plus the
/// nanoseconds difference divided by 1,000,000 (truncating toward zero). Covers
/// differences below 2^31 milliseconds.
KORVANE_SEQ_API int ElapsedMilliseconds(boost::xtime start, boost::xtime end);

/// True when `a` is strictly later than `b`.
KORVANE_SEQ_API bool IsLater(boost::xtime a, boost::xtime b);

}  // namespace korvane

#ifndef KORVANE_SEQ_NO_GLOBAL_NAMES
using korvane::AddMilliseconds;
using korvane::ElapsedMilliseconds;
using korvane::IsLater;
using korvane::SubtractMilliseconds;
#endif
