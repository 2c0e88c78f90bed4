// SPDX-License-Identifier: MIT
// The one clock of the library: UTC wall-clock time, read through Boost.
#pragma once

#include <boost/thread/xtime.hpp>

namespace korvane::detail {

/// The current UTC time. Any thread.
inline boost::xtime Now() {
    boost::xtime now{};
    boost::xtime_get(&now, boost::TIME_UTC_);
    return now;
}

}  // namespace korvane::detail
